// The emulated device's usbfs ioctls.
//
// libusb talks to the device node through umockdev's preload library, which
// forwards every ioctl to the handler below, on umockdev's worker thread. The
// handler never blocks: URBs are queued and completed from bookkeeping, and
// the client's memory (URB structs, IN buffers) is written only there.
#include "device_state.h"

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstdio>

namespace qv::sim {

namespace {

constexpr uint32_t kCaps = USBDEVFS_CAP_BULK_SCATTER_GATHER | USBDEVFS_CAP_BULK_CONTINUATION |
                           USBDEVFS_CAP_NO_PACKET_SIZE_LIM;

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

void UsbDevice::State::attach_handler(std::shared_ptr<State> self)
{
	handler = umockdev_ioctl_base_new();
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
	g_object_unref(handler);
}

int UsbDevice::State::handle(UMockdevIoctlClient *client)
{
	const unsigned long req = umockdev_ioctl_client_get_request(client);
	UMockdevIoctlData *arg = umockdev_ioctl_client_get_arg(client);
	std::lock_guard lk(m);
	++ioctls;
	urbs.begin_ioctl();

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
		err = urbs.submit(arg);
		break;
	case USBDEVFS_DISCARDURB:
		err = urbs.discard(arg);
		break;
	case USBDEVFS_REAPURB:
	case USBDEVFS_REAPURBNDELAY:
		err = urbs.reap(arg);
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
