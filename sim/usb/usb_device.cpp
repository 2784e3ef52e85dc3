// The emulated device: sysfs entries and a usbfs ioctl handler on umockdev.
//
// libusb talks to the device node through umockdev's preload library, which
// forwards every ioctl to the handler below, on umockdev's worker thread. The
// handler never blocks: URBs are queued and completed from bookkeeping, and
// the client's memory (URB structs, IN buffers) is written only there.
//
// The node itself is a FIFO whose pipe is kept full while nothing can be
// reaped or moved and empty while something can: libusb polls the node for
// POLLOUT, so it sleeps in poll() until an URB is done instead of spinning on
// reaps.
//
// Bulk IN follows the host side of Linux's dummy_hcd (drivers/usb/gadget/udc/
// dummy_hcd.c, transfer()), the reference for how a real stack hands a
// gadget's transfers to the host's URBs; the gadget stand-in in a VM on that
// stack behaves so. For the URB at the front and the oldest transfer, with
// room the URB's free bytes and left the transfer's:
//   - while min(room, left) is at least one packet, the URB takes the whole
//     packets of it;
//   - otherwise the URB takes min(room, left) bytes as a short packet (a
//     zero-length one when that is 0), which ends both: the URB completes
//     with 0, or with -EOVERFLOW when left was larger than room. Either way
//     the transfer is complete on the device side, so what the URB had no
//     room for is dropped and the next URB starts with the next transfer;
//   - a transfer that runs out on a whole packet is done unless a
//     zero-length packet follows it (zlp_after_whole_packets): the URB goes
//     on with the next transfer;
//   - a full URB completes; a zero-length packet still due then ends the
//     next URB, empty.
#include "usb_device.h"

#include "preload.h"

#include <umockdev.h>

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <map>
#include <filesystem>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace qv::sim {

namespace {

Testbed *g_current_testbed = nullptr;
int g_next_device = 0;

[[noreturn]] void die(const char *what)
{
	fprintf(stderr, "qv usb sim: %s\n", what);
	abort();
}

UMockdevTestbed *tb_of(const Testbed *t)
{
	return static_cast<UMockdevTestbed *>(t->handle());
}

} // namespace

// ---------------------------------------------------------------- Testbed

Testbed::Testbed()
{
	if (g_current_testbed)
		die("a testbed exists already");
	auto *tb = umockdev_testbed_new();
	tb_ = tb;
	gchar *root = umockdev_testbed_get_root_dir(tb);
	root_ = root;
	g_free(root);
	setenv("UMOCKDEV_DIR", root_.c_str(), 1);
	// libusb reads descriptors from sysfs only when it finds sysfs at its
	// start; make it present also while no device is plugged in.
	std::error_code ec;
	std::filesystem::create_directories(root_ + "/sys/bus/usb/devices", ec);
	std::filesystem::create_directories(root_ + "/dev/bus/usb", ec);
	g_current_testbed = this;
}

Testbed::~Testbed()
{
	g_object_unref(tb_of(this));
	std::error_code ec;
	std::filesystem::remove_all(root_, ec);
	g_current_testbed = nullptr;
}

Testbed *Testbed::current()
{
	return g_current_testbed;
}

// ---------------------------------------------------------------- State

struct UsbDevice::State {
	struct Urb {
		UMockdevIoctlData *urb = nullptr; // the client's usbdevfs_urb (our ref)
		UMockdevIoctlData *buf = nullptr; // its buffer, null when empty (our ref)
		bool in = false;
		size_t packet = 0; // wMaxPacketSize of its endpoint
		int len = 0;
		int moved = 0;
		int status = 0;
		usbdevfs_urb *u() const { return reinterpret_cast<usbdevfs_urb *>(urb->data); }
	};
	// One device-side write.
	struct Transfer {
		std::vector<uint8_t> bytes;
		size_t head = 0;  // bytes the host has taken
		bool zlp = false; // a zero-length packet follows whole packets
		size_t left() const { return bytes.size() - head; }
	};
	struct Fault {
		int fail_count = 0;
		int err = 0;
		bool frozen = false;
		size_t partial = 0;
	};

	DeviceConfig cfg;
	std::map<uint8_t, uint16_t> packet_sizes; // by endpoint address
	UMockdevTestbed *tb = nullptr;
	std::string syspath;
	std::string devnode;
	std::string fifo_path;
	int pipe_fd = -1;
	bool pipe_full = false;
	UMockdevIoctlBase *handler = nullptr;
	gulong handler_id = 0;

	mutable std::mutex m;
	mutable std::condition_variable cv;
	bool unplugged = false;
	bool removed = false;
	std::set<unsigned> detached;
	std::set<unsigned> claimed;
	std::deque<Urb> pending[2];
	std::deque<Urb> done;
	UMockdevIoctlData *reaped = nullptr; // kept until the next ioctl has begun
	std::deque<Transfer> inq;
	size_t inq_bytes = 0; // bytes of inq the host has not taken
	Fault fault[2];
	size_t submitted[2] = {};
	size_t ioctls = 0;

	~State()
	{
		for (auto &q : pending)
			for (auto &x : q)
				release(x);
		for (auto &x : done)
			release(x);
		if (reaped)
			g_object_unref(reaped);
		if (pipe_fd >= 0)
			close(pipe_fd);
	}

	static int idx(Dir d) { return d == Dir::in ? 0 : 1; }
	static void release(Urb &x)
	{
		if (x.buf)
			g_object_unref(x.buf);
		g_object_unref(x.urb);
		x.urb = x.buf = nullptr;
	}

	bool bound(unsigned ifno) const
	{
		return !cfg.kernel_driver.empty() && !detached.count(ifno);
	}
	size_t queued() const { return inq_bytes; }
	size_t limit(const Urb &x) const
	{
		const Fault &f = fault[idx(x.in ? Dir::in : Dir::out)];
		return f.frozen ? std::min<size_t>(f.partial, static_cast<size_t>(x.len))
		                : static_cast<size_t>(x.len);
	}
	size_t packet_size(uint8_t endpoint) const
	{
		auto it = packet_sizes.find(endpoint);
		return it != packet_sizes.end() && it->second != 0 ? it->second : 512;
	}
	// The IN URB at the front can take bytes; true only between a change
	// and the next ioctl, which moves them.
	bool in_movable() const { return !pending[0].empty() && !fault[0].frozen && !inq.empty(); }
	bool out_readable() const
	{
		return !pending[1].empty() &&
		       static_cast<size_t>(pending[1].front().moved) < limit(pending[1].front());
	}

	// Worker thread only (the URB's buffer is the client's memory).
	void copy_in(Urb &x, Transfer &t, size_t n)
	{
		if (n == 0)
			return;
		memcpy(x.buf->data + x.moved, t.bytes.data() + t.head, n);
		t.head += n;
		x.moved += static_cast<int>(n);
		inq_bytes -= n;
	}
	void drop_transfer()
	{
		inq_bytes -= inq.front().left();
		inq.pop_front();
		cv.notify_all(); // room for a waiting write
	}

	// One step of the front IN URB on the oldest transfer, as described at
	// the top of this file; true when the URB is complete, with *status.
	bool step_in(Urb &x, int *status)
	{
		Transfer &t = inq.front();
		const size_t room = static_cast<size_t>(x.len - x.moved);
		const size_t left = t.left();
		size_t n = std::min(room, left);
		if (n < x.packet) {
			copy_in(x, t, n);
			drop_transfer();
			*status = left > room ? -EOVERFLOW : 0;
			return true;
		}
		copy_in(x, t, n - n % x.packet);
		if (t.left() == 0 && !t.zlp)
			drop_transfer();
		*status = 0;
		return x.moved == x.len;
	}

	// Worker thread only: IN URBs take what the transfers give them.
	void move_in()
	{
		while (in_movable()) {
			int status = 0;
			if (step_in(pending[0].front(), &status))
				finish(pending[0], pending[0].begin(), status);
		}
	}

	// Worker thread only: a frozen IN URB that is discarded takes at most
	// the frozen number of bytes from the oldest transfer.
	void take_frozen_in(Urb &x)
	{
		const size_t cap = limit(x);
		if (inq.empty() || static_cast<size_t>(x.moved) >= cap)
			return;
		Transfer &t = inq.front();
		copy_in(x, t, std::min(cap - static_cast<size_t>(x.moved), t.left()));
		if (t.left() == 0 && !t.zlp)
			drop_transfer();
	}

	void finish(std::deque<Urb> &q, typename std::deque<Urb>::iterator it, int status)
	{
		it->status = status;
		done.push_back(*it);
		q.erase(it);
	}

	// Keeps the pipe empty (node writable) exactly while something is
	// reapable.
	void update_pipe()
	{
		bool ready = !done.empty() || in_movable();
		char buf[4096];
		if (ready && pipe_full) {
			while (::read(pipe_fd, buf, sizeof buf) > 0) {
			}
			pipe_full = false;
		} else if (!ready && !pipe_full) {
			memset(buf, 0, sizeof buf);
			while (::write(pipe_fd, buf, sizeof buf) > 0) {
			}
			pipe_full = true;
		}
	}

	int handle(UMockdevIoctlClient *client);
	int submit(UMockdevIoctlData *arg);
	int discard(UMockdevIoctlData *arg);
	int reap(UMockdevIoctlData *arg);
};

namespace {

constexpr uint32_t kCaps = USBDEVFS_CAP_BULK_SCATTER_GATHER | USBDEVFS_CAP_BULK_CONTINUATION |
                           USBDEVFS_CAP_NO_PACKET_SIZE_LIM;

// The resolved memory of a pointer argument, or null. The caller owns a ref.
UMockdevIoctlData *resolve(UMockdevIoctlData *d, size_t offset, size_t len)
{
	GError *err = nullptr;
	UMockdevIoctlData *r = umockdev_ioctl_data_resolve(d, offset, len, &err);
	if (err)
		g_error_free(err);
	return r;
}

template <class T>
T *as(UMockdevIoctlData *d)
{
	return reinterpret_cast<T *>(d->data);
}

gboolean on_ioctl(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer user)
{
	auto &s = **static_cast<std::shared_ptr<UsbDevice::State> *>(user);
	int err = s.handle(client);
	umockdev_ioctl_client_complete(client, err ? -1 : 0, err);
	return TRUE;
}

void drop_state(gpointer user, GClosure *)
{
	delete static_cast<std::shared_ptr<UsbDevice::State> *>(user);
}

} // namespace

// Handles one ioctl and returns its errno (0: success).
int UsbDevice::State::handle(UMockdevIoctlClient *client)
{
	const unsigned long req = umockdev_ioctl_client_get_request(client);
	UMockdevIoctlData *arg = umockdev_ioctl_client_get_arg(client);
	std::lock_guard lk(m);
	++ioctls;
	// The URB reaped last time has been written back by now.
	if (reaped) {
		g_object_unref(reaped);
		reaped = nullptr;
	}
	// Bytes written since the last ioctl reach the URBs before anything
	// looks at them.
	move_in();

	int err = 0;
	auto with = [&](size_t len, auto fn) {
		UMockdevIoctlData *d = resolve(arg, 0, len);
		if (!d) {
			err = EFAULT;
			return;
		}
		fn(d);
		g_object_unref(d);
	};

	switch (req) {
	case USBDEVFS_GET_CAPABILITIES:
		with(sizeof(uint32_t), [&](auto *d) { *as<uint32_t>(d) = kCaps; });
		break;
	case USBDEVFS_GETDRIVER:
		with(sizeof(usbdevfs_getdriver), [&](auto *d) {
			auto *g = as<usbdevfs_getdriver>(d);
			if (unplugged)
				err = ENODEV;
			else if (!bound(g->interface))
				err = ENODATA;
			else
				snprintf(g->driver, sizeof g->driver, "%s",
				         cfg.kernel_driver.c_str());
		});
		break;
	case USBDEVFS_IOCTL:
		with(sizeof(usbdevfs_ioctl), [&](auto *d) {
			auto *c = as<usbdevfs_ioctl>(d);
			auto ifno = static_cast<unsigned>(c->ifno);
			if (unplugged)
				err = ENODEV;
			else if (c->ioctl_code == static_cast<int>(USBDEVFS_DISCONNECT)) {
				if (!bound(ifno))
					err = ENODATA;
				else if (cfg.detach_errno)
					err = cfg.detach_errno;
				else
					detached.insert(ifno);
			} else if (c->ioctl_code == static_cast<int>(USBDEVFS_CONNECT)) {
				detached.erase(ifno);
			} else {
				err = ENOTTY;
			}
		});
		break;
	case USBDEVFS_CLAIMINTERFACE:
		with(sizeof(unsigned), [&](auto *d) {
			unsigned ifno = *as<unsigned>(d);
			if (unplugged)
				err = ENODEV;
			else if (cfg.claim_errno)
				err = cfg.claim_errno;
			else if (bound(ifno))
				err = EBUSY;
			else
				claimed.insert(ifno);
		});
		break;
	case USBDEVFS_RELEASEINTERFACE:
		with(sizeof(unsigned), [&](auto *d) {
			unsigned ifno = *as<unsigned>(d);
			if (unplugged)
				err = ENODEV;
			else if (cfg.release_errno)
				err = cfg.release_errno;
			else if (!claimed.erase(ifno))
				err = EINVAL;
		});
		break;
	case USBDEVFS_SETINTERFACE:
	case USBDEVFS_SETCONFIGURATION:
	case USBDEVFS_CLEAR_HALT:
	case USBDEVFS_RESETEP:
	case USBDEVFS_RESET:
		err = unplugged ? ENODEV : 0;
		break;
	case USBDEVFS_SUBMITURB:
		err = submit(arg);
		break;
	case USBDEVFS_DISCARDURB:
		err = discard(arg);
		break;
	case USBDEVFS_REAPURB:
	case USBDEVFS_REAPURBNDELAY:
		err = reap(arg);
		break;
	default:
		err = ENOTTY;
		break;
	}
	move_in();
	update_pipe();
	return err;
}

int UsbDevice::State::submit(UMockdevIoctlData *arg)
{
	if (unplugged)
		return ENODEV;
	Urb x;
	x.urb = resolve(arg, 0, sizeof(usbdevfs_urb));
	if (!x.urb)
		return EFAULT;
	usbdevfs_urb *u = x.u();
	if (u->type != USBDEVFS_URB_TYPE_BULK || u->buffer_length < 0) {
		release(x);
		return EINVAL;
	}
	x.in = (u->endpoint & 0x80) != 0;
	x.packet = packet_size(u->endpoint);
	x.len = u->buffer_length;
	if (x.len > 0) {
		x.buf = resolve(x.urb, offsetof(usbdevfs_urb, buffer), static_cast<size_t>(x.len));
		if (!x.buf) {
			release(x);
			return EFAULT;
		}
	}
	const Dir dir = x.in ? Dir::in : Dir::out;
	submitted[idx(dir)]++;
	Fault &f = fault[idx(dir)];
	if (f.fail_count > 0) {
		f.fail_count--;
		x.status = -f.err;
		done.push_back(x);
	} else if (!x.in && x.len == 0 && !f.frozen) {
		done.push_back(x);
	} else {
		pending[idx(dir)].push_back(x);
		cv.notify_all();
	}
	return 0;
}

int UsbDevice::State::discard(UMockdevIoctlData *arg)
{
	const unsigned long addr = *reinterpret_cast<unsigned long *>(arg->data);
	for (auto &q : pending) {
		for (auto it = q.begin(); it != q.end(); ++it) {
			if (it->urb->client_addr != addr)
				continue;
			if (it->in && fault[0].frozen)
				take_frozen_in(*it);
			finish(q, it, -ENOENT);
			return 0;
		}
	}
	return EINVAL;
}

int UsbDevice::State::reap(UMockdevIoctlData *arg)
{
	if (done.empty())
		return unplugged ? ENODEV : EAGAIN;

	UMockdevIoctlData *slot = resolve(arg, 0, sizeof(void *));
	if (!slot)
		return EFAULT;
	Urb x = done.front();
	done.pop_front();
	x.u()->status = x.status;
	x.u()->actual_length = x.moved;
	umockdev_ioctl_data_set_ptr(slot, 0, x.urb);
	g_object_unref(slot);
	reaped = x.urb;
	x.urb = nullptr;
	if (x.buf)
		g_object_unref(x.buf);
	return 0;
}

// ---------------------------------------------------------------- UsbDevice

UsbDevice::UsbDevice(DeviceConfig config) : s_(std::make_shared<State>())
{
	Testbed *t = Testbed::current();
	if (!t)
		die("create the Testbed before any UsbDevice");
	State &s = *s_;
	s.cfg = std::move(config);
	s.packet_sizes = Descriptors::packet_sizes(s.cfg.descriptors);
	s.tb = tb_of(t);

	const int n = g_next_device++ % 126;
	const int devnum = n + 2;
	char devnode[64], port[32], devnum_s[8], devnum_p[8], dev_s[16];
	snprintf(devnode, sizeof devnode, "/dev/bus/usb/001/%03d", devnum);
	snprintf(port, sizeof port, "usb1/1-%d", n + 1);
	snprintf(devnum_s, sizeof devnum_s, "%d\n", devnum);
	snprintf(devnum_p, sizeof devnum_p, "%03d", devnum);
	snprintf(dev_s, sizeof dev_s, "189:%d\n", devnum - 1);
	s.devnode = devnode;

	// An unconfigured device shows an empty bConfigurationValue.
	const std::string config_value =
	    s.cfg.configuration.empty() ? std::string() : s.cfg.configuration + "\n";
	const gchar *attrs[] = { "busnum",
		                 "1\n",
		                 "devnum",
		                 devnum_s,
		                 "speed",
		                 "480\n",
		                 "idVendor",
		                 "040e\n",
		                 "idProduct",
		                 "f63b\n",
		                 "bConfigurationValue",
		                 config_value.c_str(),
		                 "dev",
		                 dev_s,
		                 nullptr };
	const gchar *props[] = { "DEVNAME", devnode,  "DEVTYPE", "usb_device",   "BUSNUM", "001",
		                 "DEVNUM",  devnum_p, "PRODUCT", "40e/f63b/100", nullptr };
	gchar *sys = umockdev_testbed_add_devicev(
	    s.tb, "usb", port, nullptr, const_cast<gchar **>(attrs), const_cast<gchar **>(props));
	if (!sys)
		die("cannot add the device to the testbed");
	s.syspath = sys;
	g_free(sys);
	umockdev_testbed_set_attribute_binary(s.tb, s.syspath.c_str(), "descriptors",
	                                      s.cfg.descriptors.data(),
	                                      static_cast<gint>(s.cfg.descriptors.size()));

	s.fifo_path = t->root() + s.devnode;
	std::error_code ec;
	std::filesystem::create_directories(std::filesystem::path(s.fifo_path).parent_path(), ec);
	unlink(s.fifo_path.c_str());
	if (mkfifo(s.fifo_path.c_str(), 0666) != 0)
		die("cannot create the device node");
	s.pipe_fd = open(s.fifo_path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
	if (s.pipe_fd < 0)
		die("cannot open the device node");
	fcntl(s.pipe_fd, F_SETPIPE_SZ, 4096);
	s.update_pipe();

	s.handler = umockdev_ioctl_base_new();
	s.handler_id =
	    g_signal_connect_data(s.handler, "handle-ioctl", G_CALLBACK(on_ioctl),
	                          new std::shared_ptr<State>(s_), drop_state, GConnectFlags(0));
	GError *err = nullptr;
	if (!umockdev_testbed_attach_ioctl(s.tb, s.devnode.c_str(), s.handler, &err))
		die(err ? err->message : "cannot attach the ioctl handler");
	// Announce it again now that its descriptors exist: a running libusb
	// that read the first announcement too early picks it up from this one.
	// (Only a libusb in this process listens, and only under the preload.)
	if (preload_active())
		umockdev_testbed_uevent(s.tb, s.syspath.c_str(), "add");
}

UsbDevice::~UsbDevice()
{
	unplug();
	State &s = *s_;
	umockdev_testbed_detach_ioctl(s.tb, s.devnode.c_str(), nullptr);
	g_signal_handler_disconnect(s.handler, s.handler_id);
	g_object_unref(s.handler);
	unlink(s.fifo_path.c_str());
}

int UsbDevice::read(uint8_t *buf, int len, int timeout_ms)
{
	State &s = *s_;
	std::unique_lock lk(s.m);
	auto ready = [&] { return s.unplugged || s.out_readable(); };
	if (timeout_ms > 0) {
		if (!s.cv.wait_for(lk, std::chrono::milliseconds(timeout_ms), ready))
			return 0;
	} else {
		s.cv.wait(lk, ready);
	}
	if (s.unplugged)
		return -ENODEV;
	auto &x = s.pending[1].front();
	size_t n = std::min(static_cast<size_t>(len), s.limit(x) - static_cast<size_t>(x.moved));
	memcpy(buf, x.buf->data + x.moved, n);
	x.moved += static_cast<int>(n);
	if (x.moved == x.len && !s.fault[1].frozen)
		s.finish(s.pending[1], s.pending[1].begin(), 0);
	s.update_pipe();
	return static_cast<int>(n);
}

int UsbDevice::write(const uint8_t *buf, int len, int timeout_ms)
{
	State &s = *s_;
	std::unique_lock lk(s.m);
	auto ready = [&] { return s.unplugged || s.queued() < s.cfg.in_capacity; };
	if (timeout_ms > 0) {
		if (!s.cv.wait_for(lk, std::chrono::milliseconds(timeout_ms), ready))
			return 0;
	} else {
		s.cv.wait(lk, ready);
	}
	if (s.unplugged)
		return -ENODEV;
	const size_t n = static_cast<size_t>(std::max(len, 0));
	s.inq.push_back({ std::vector<uint8_t>(buf, buf + n), 0, s.cfg.zlp_after_whole_packets });
	s.inq_bytes += n;
	s.update_pipe();
	return static_cast<int>(n);
}

qv_spp_io UsbDevice::io()
{
	auto rd = [](void *ctx, uint8_t *buf, int len, int timeout_ms) {
		return static_cast<UsbDevice *>(ctx)->read(buf, len, timeout_ms);
	};
	auto wr = [](void *ctx, uint8_t *buf, int len, int timeout_ms) {
		return static_cast<UsbDevice *>(ctx)->write(buf, len, timeout_ms);
	};
	return qv_spp_io{ rd, wr, this, this };
}

void UsbDevice::fail_next(Dir dir, int count, int err)
{
	std::lock_guard lk(s_->m);
	s_->fault[State::idx(dir)].fail_count = count;
	s_->fault[State::idx(dir)].err = err;
}

void UsbDevice::freeze(Dir dir, size_t partial)
{
	std::lock_guard lk(s_->m);
	s_->fault[State::idx(dir)].frozen = true;
	s_->fault[State::idx(dir)].partial = partial;
	s_->update_pipe();
}

void UsbDevice::thaw(Dir dir)
{
	std::lock_guard lk(s_->m);
	State &s = *s_;
	s.fault[State::idx(dir)].frozen = false;
	if (dir == Dir::out) {
		// URBs the device has read completely can complete now.
		while (!s.pending[1].empty() &&
		       s.pending[1].front().moved == s.pending[1].front().len)
			s.finish(s.pending[1], s.pending[1].begin(), 0);
	}
	s.update_pipe();
	s.cv.notify_all();
}

void UsbDevice::set_claim_errno(int err)
{
	std::lock_guard lk(s_->m);
	s_->cfg.claim_errno = err;
}

void UsbDevice::set_release_errno(int err)
{
	std::lock_guard lk(s_->m);
	s_->cfg.release_errno = err;
}

void UsbDevice::unplug()
{
	State &s = *s_;
	{
		std::lock_guard lk(s.m);
		if (!s.unplugged) {
			s.unplugged = true;
			for (auto &q : s.pending)
				while (!q.empty())
					s.finish(q, q.begin(), -ENODEV);
			s.update_pipe();
			s.cv.notify_all();
		}
		if (s.removed)
			return;
		s.removed = true;
	}
	// Uevents reach a libusb in this process only, and umockdev can send
	// them only under the preload library; elsewhere (the launcher) the entry
	// stays until the testbed goes.
	if (preload_active()) {
		umockdev_testbed_uevent(s.tb, s.syspath.c_str(), "remove");
		umockdev_testbed_remove_device(s.tb, s.syspath.c_str());
	}
}

bool UsbDevice::driver_bound(unsigned interface) const
{
	std::lock_guard lk(s_->m);
	return s_->bound(interface);
}

std::set<unsigned> UsbDevice::claimed() const
{
	std::lock_guard lk(s_->m);
	return s_->claimed;
}

size_t UsbDevice::submitted(Dir dir) const
{
	std::lock_guard lk(s_->m);
	return s_->submitted[State::idx(dir)];
}

size_t UsbDevice::ioctls() const
{
	std::lock_guard lk(s_->m);
	return s_->ioctls;
}

bool UsbDevice::wait_pending(Dir dir, int timeout_ms) const
{
	std::unique_lock lk(s_->m);
	return s_->cv.wait_for(lk, std::chrono::milliseconds(timeout_ms),
	                       [&] { return !s_->pending[State::idx(dir)].empty(); });
}

} // namespace qv::sim
