// The emulated device's usbfs ioctls.
//
// libusb talks to the device node through umockdev's preload library, which
// forwards every ioctl to the handler below, on umockdev's worker thread. The
// handler never blocks: URBs are queued and completed from bookkeeping, and
// the client's memory (URB structs, IN buffers) is written only there.
//
// umockdev makes one connection per open() of the node, from any process, and
// hands them all to this one handler. Each gets a number when it connects;
// claims and URBs belong to the connection that made them, so that a second
// program gets EBUSY for its claim instead of the first one's URBs (a pointer
// into another process, and umockdev then writing one client's memory through
// the other's socket), and what a connection held is released when it closes.
#include "device_state.h"

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstdio>

namespace qv::sim {

namespace {

constexpr uint32_t kCaps = USBDEVFS_CAP_BULK_SCATTER_GATHER | USBDEVFS_CAP_BULK_CONTINUATION |
                           USBDEVFS_CAP_NO_PACKET_SIZE_LIM;

constexpr const char *kClientKey = "qv-sim-connection";

template <class T>
T *as(UMockdevIoctlData *d)
{
	return reinterpret_cast<T *>(d->data);
}

using State = UsbDevice::State;
using Client = UrbQueue::Client;

State &state_of(gpointer user)
{
	return **static_cast<std::shared_ptr<State> *>(user);
}

Client client_of(gpointer client)
{
	return GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(client), kClientKey));
}

gboolean on_ioctl(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer user)
{
	int err = state_of(user).handle(client);
	umockdev_ioctl_client_complete(client, err ? -1 : 0, err);
	return TRUE;
}

void drop_state(gpointer user, GClosure *)
{
	delete static_cast<std::shared_ptr<State> *>(user);
}

// A connection's end: umockdev lets go of its client object once the
// connection has closed (the program closed the node, or ended). A weak
// reference sees that; the client's "connected" property is never notified
// in Debian 12's umockdev.
struct Connection {
	std::shared_ptr<State> state;
	Client client;
};

void on_client_gone(gpointer data, GObject *)
{
	auto *c = static_cast<Connection *>(data);
	c->state->disconnected(c->client);
	delete c;
}

// Numbers the connection (umockdev emits this before its first ioctl) and
// watches for its end.
void on_client_connected(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer user)
{
	State &s = state_of(user);
	Client id;
	{
		std::lock_guard lk(s.m);
		id = ++s.last_client;
	}
	g_object_set_data(G_OBJECT(client), kClientKey, GSIZE_TO_POINTER(id));
	g_object_weak_ref(G_OBJECT(client), on_client_gone,
	                  new Connection{ *static_cast<std::shared_ptr<State> *>(user), id });
}

} // namespace

void UsbDevice::State::attach_handler(std::shared_ptr<State> self)
{
	handler = umockdev_ioctl_base_new();
	connect_id =
	    g_signal_connect_data(handler, "client-connected", G_CALLBACK(on_client_connected),
	                          new std::shared_ptr<State>(self), drop_state, GConnectFlags(0));
	handler_id = g_signal_connect_data(handler, "handle-ioctl", G_CALLBACK(on_ioctl),
	                                   new std::shared_ptr<State>(std::move(self)), drop_state,
	                                   GConnectFlags(0));
	GError *err = nullptr;
	if (!umockdev_testbed_attach_ioctl(tb, sysfs.devnode.c_str(), handler, &err))
		die(err ? err->message : "cannot attach the ioctl handler");
}

void UsbDevice::State::detach_handler()
{
	umockdev_testbed_detach_ioctl(tb, sysfs.devnode.c_str(), nullptr);
	g_signal_handler_disconnect(handler, handler_id);
	g_signal_handler_disconnect(handler, connect_id);
	g_object_unref(handler);
}

void UsbDevice::State::disconnected(Client client)
{
	std::lock_guard lk(m);
	if (std::erase_if(claimed, [&](const auto &c) { return c.second == client; }) != 0)
		host_left = true;
	urbs.drop(client);
	changed();
}

int UsbDevice::State::handle(UMockdevIoctlClient *client)
{
	const unsigned long req = umockdev_ioctl_client_get_request(client);
	UMockdevIoctlData *arg = umockdev_ioctl_client_get_arg(client);
	const Client self = client_of(client);
	std::lock_guard lk(m);
	++ioctls;
	urbs.begin_ioctl(self);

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
			else if (auto [it, fresh] = claimed.try_emplace(ifno, self);
			         !fresh && it->second != self)
				err = EBUSY;
		});
		break;
	case USBDEVFS_RELEASEINTERFACE:
		with(sizeof(unsigned), [&](auto *d) {
			unsigned ifno = *as<unsigned>(d);
			if (unplugged)
				err = ENODEV;
			else if (cfg.release_errno)
				err = cfg.release_errno;
			else if (auto it = claimed.find(ifno);
			         it == claimed.end() || it->second != self)
				err = EINVAL;
			else
				claimed.erase(it);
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
		err = held_by_another(self) ? EBUSY : urbs.submit(self, arg);
		break;
	case USBDEVFS_DISCARDURB:
		err = urbs.discard(self, arg);
		break;
	case USBDEVFS_REAPURB:
	case USBDEVFS_REAPURBNDELAY:
		err = urbs.reap(self, arg);
		break;
	default:
		err = ENOTTY;
		break;
	}
	urbs.move_in();
	changed();
	return err;
}

} // namespace qv::sim
