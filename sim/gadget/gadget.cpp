/*
 * Turns the machine into a USB device: builds a gadget in configfs, mounts FunctionFS for its
 * endpoint files and binds the gadget to a USB device controller. A thread reads the ep0 events
 * and passes them to a shared LinkState, on which endpoint reads and writes wait until the host
 * has configured the device. The order of construction matters: configfs, mount, ep0 blocks,
 * endpoint files, event thread, bind. A step that fails throws, and what was made before it is
 * taken down in reverse.
 */
#include "gadget.h"

#include "endpoint.h"
#include "functionfs.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <linux/usb/functionfs.h>
#include <poll.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace qv::sim {

namespace {

const char kGadgets[] = "/sys/kernel/config/usb_gadget/";
const char kUdcs[] = "/sys/class/udc";

[[noreturn]] void fail(const std::string &step)
{
	throw std::runtime_error(step + ": " + strerror(errno));
}

// What was made so far, undone in reverse order.
class Undo
{
public:
	~Undo()
	{
		for (auto step = steps_.rbegin(); step != steps_.rend(); ++step)
			(*step)();
	}
	void push(std::function<void()> step) { steps_.push_back(std::move(step)); }

private:
	std::vector<std::function<void()>> steps_;
};

void make_dir(Undo &undo, const std::string &path)
{
	// A directory that already exists is a failure too, and the undo step is added only after
	// success, so a gadget made by someone else is not removed.
	if (mkdir(path.c_str(), 0755) < 0)
		fail("mkdir " + path);
	undo.push([path] { rmdir(path.c_str()); });
}

void write_all_to(int fd, const std::vector<uint8_t> &bytes, const std::string &step)
{
	ssize_t n = write(fd, bytes.data(), bytes.size());
	if (n < 0)
		fail(step);
	if (static_cast<size_t>(n) != bytes.size())
		throw std::runtime_error(step + ": short write");
}

void write_text(const std::string &path, const std::string &text)
{
	Fd fd(open(path.c_str(), O_WRONLY | O_CLOEXEC));
	if (fd.get() < 0)
		fail("open " + path);
	write_all_to(fd.get(), { text.begin(), text.end() }, "write " + path);
}

std::string hex16(uint16_t v)
{
	char text[8];
	snprintf(text, sizeof text, "0x%04x", v);
	return text;
}

// The first UDC by name (dummy_udc.0 with dummy_hcd).
std::string first_udc()
{
	std::unique_ptr<DIR, int (*)(DIR *)> dir(opendir(kUdcs), closedir);
	if (!dir)
		fail(std::string("opendir ") + kUdcs);
	std::vector<std::string> names;
	while (dirent *e = readdir(dir.get()))
		if (e->d_name[0] != '.')
			names.emplace_back(e->d_name);
	if (names.empty())
		throw std::runtime_error(std::string("find a UDC: ") + kUdcs + " is empty");
	// readdir promises no order, so the smallest name keeps the choice repeatable. Names compare
	// as text: dummy_udc.10 comes before dummy_udc.2.
	return *std::min_element(names.begin(), names.end());
}

} // namespace

// Members in the order they are made; they go in reverse.
struct Gadget::Parts {
	std::string udc;
	std::string dir;         // the configfs gadget
	std::string mount_point; // FunctionFS
	// Declared before ep0 and the endpoints so that it is destroyed after them: umount fails while
	// a file on the mount is still open.
	Undo undo;               // configfs entries and the mount
	Fd ep0;
	LinkState link;
	std::unique_ptr<Endpoint> in, out;
	Fd stop{ eventfd(0, EFD_CLOEXEC) };
	std::thread events;
	bool bound = false;

	~Parts();
	void make_configfs(const GadgetConfig &config);
	void mount_functionfs(const std::string &name);
	void write_ep0_blocks(const std::string &name);
	void serve_ep0();
	void on_event(const usb_functionfs_event &e);
	void bind(bool on);
};

void Gadget::Parts::make_configfs(const GadgetConfig &config)
{
	dir = kGadgets + config.name;
	make_dir(undo, dir);
	write_text(dir + "/idVendor", hex16(config.vendor));
	write_text(dir + "/idProduct", hex16(config.product));
	make_dir(undo, dir + "/strings/0x409");
	write_text(dir + "/strings/0x409/product", config.name);
	make_dir(undo, dir + "/configs/c.1");
	// The part after "ffs." names the FunctionFS instance. mount_functionfs passes the same name
	// as its mount source, so this directory must exist first.
	const std::string function = dir + "/functions/ffs." + config.name;
	make_dir(undo, function);
	const std::string link = dir + "/configs/c.1/ffs." + config.name;
	if (symlink(function.c_str(), link.c_str()) < 0)
		fail("symlink " + link);
	undo.push([link] { unlink(link.c_str()); });
}

void Gadget::Parts::mount_functionfs(const std::string &name)
{
	std::string path = "/tmp/qv-ffs-XXXXXX";
	if (!mkdtemp(path.data()))
		fail("mkdtemp " + path);
	mount_point = path;
	undo.push([path] { rmdir(path.c_str()); });
	if (mount(name.c_str(), path.c_str(), "functionfs", 0, nullptr) < 0)
		fail("mount functionfs " + name + " on " + path);
	undo.push([path] { umount(path.c_str()); });
}

void Gadget::Parts::write_ep0_blocks(const std::string &name)
{
	const std::string path = mount_point + "/ep0";
	ep0 = Fd(open(path.c_str(), O_RDWR | O_CLOEXEC));
	if (ep0.get() < 0)
		fail("open " + path);
	// FunctionFS takes descriptors first, then strings, and creates ep1 and ep2 only once it has
	// both.
	write_all_to(ep0.get(), ffs_descriptors(), "write descriptors to " + path);
	write_all_to(ep0.get(), ffs_strings(name), "write strings to " + path);
}

void Gadget::Parts::bind(bool on)
{
	// Down first, so that the transport fails at once instead of waiting.
	if (!on)
		link.set_bound(false);
	write_text(dir + "/UDC", on ? udc : "\n");
	bound = on;
	// ENABLE may reach the event thread before this call. set_bound(true) leaves the enabled flag
	// alone, so that event is not lost.
	if (on)
		link.set_bound(true);
}

void Gadget::Parts::on_event(const usb_functionfs_event &e)
{
	switch (e.type) {
	case FUNCTIONFS_ENABLE:
		link.set_enabled(true);
		break;
	case FUNCTIONFS_DISABLE:
	case FUNCTIONFS_UNBIND:
		link.set_enabled(false);
		break;
	case FUNCTIONFS_SETUP: {
		// The function has no requests of its own: stall each one by
		// moving data against its direction.
		uint8_t none = 0;
		ssize_t r = (e.u.setup.bRequestType & USB_DIR_IN) ? read(ep0.get(), &none, 0)
		                                                  : write(ep0.get(), &none, 0);
		(void)r;
		break;
	}
	default: // BIND, SUSPEND, RESUME
		break;
	}
}

void Gadget::Parts::serve_ep0()
{
	pollfd fds[] = { { ep0.get(), POLLIN, 0 }, { stop.get(), POLLIN, 0 } };
	for (;;) {
		if (poll(fds, 2, -1) < 0) {
			if (errno == EINTR)
				continue;
			return;
		}
		// Checked before ep0 is read: ep0 is a blocking file, and a read with no event queued
		// would keep the thread from stopping.
		if (fds[1].revents)
			return;
		usb_functionfs_event events[4];
		ssize_t n = read(ep0.get(), events, sizeof events);
		if (n < 0 && errno != EINTR && errno != EAGAIN)
			return;
		// One read can return several events: 24 bytes are two of 12. After EINTR or EAGAIN n is
		// negative and the loop is skipped.
		for (ssize_t i = 0; n > 0 && i < n / static_cast<ssize_t>(sizeof events[0]); i++)
			on_event(events[i]);
	}
}

// Also runs when the constructor failed half-way: it undoes what was made.
Gadget::Parts::~Parts()
{
	if (bound) {
		// An exception leaving a destructor would end the program.
		try {
			bind(false);
		} catch (const std::exception &e) {
			fprintf(stderr, "qv gadget: %s\n", e.what());
		}
	}
	link.close();
	if (events.joinable()) {
		uint64_t one = 1;
		// The counter is never read back, so stop stays readable and the thread sees it even if it
		// was not in poll at this moment. The join must come before the members the thread uses
		// are destroyed.
		ssize_t r = write(stop.get(), &one, sizeof one);
		(void)r;
		events.join();
	}
}

Gadget::Gadget(GadgetConfig config) : p_(std::make_unique<Parts>())
{
	if (p_->stop.get() < 0)
		fail("eventfd");
	p_->udc = first_udc();
	p_->make_configfs(config);
	p_->mount_functionfs(config.name);
	p_->write_ep0_blocks(config.name);
	p_->in = std::make_unique<Endpoint>(p_->mount_point + "/ep1", p_->link);
	p_->out = std::make_unique<Endpoint>(p_->mount_point + "/ep2", p_->link);
	// Started before the bind, so that the events the bind sets off find a reader.
	p_->events = std::thread([parts = p_.get()] { parts->serve_ep0(); });
	p_->bind(true);
}

Gadget::~Gadget() = default;

qv_spp_io Gadget::io()
{
	auto read_fn = [](void *ctx, uint8_t *buf, int len, int timeout_ms) {
		return static_cast<Endpoint *>(ctx)->read(buf, len, timeout_ms);
	};
	auto write_fn = [](void *ctx, uint8_t *buf, int len, int timeout_ms) {
		return static_cast<Endpoint *>(ctx)->write(buf, len, timeout_ms);
	};
	// Directions are named from the host's side: the gadget reads what the host sends on OUT and
	// writes to IN. The raw pointers stay valid across unplug and replug, but not beyond the
	// Gadget.
	return { read_fn, write_fn, p_->out.get(), p_->in.get() };
}

void Gadget::unplug()
{
	if (p_->bound)
		p_->bind(false);
}

void Gadget::replug()
{
	if (!p_->bound)
		p_->bind(true);
}

bool Gadget::wait_host(int timeout_ms)
{
	// A time-out (0) and an unbound gadget (-ESHUTDOWN) both give false. With timeout_ms 0 a bound
	// gadget waits without limit.
	return p_->link.wait_up(deadline_after(timeout_ms)) > 0;
}

} // namespace qv::sim
