// qvctl serve's server in-process on the emulated USB device, reached over
// HTTP on port 0: the module is unplugged under a running picture and plugged
// in again. qv-sim has no way to pull its device from under a program, so
// this runs on the rig that can (the same emulated device and real libusb).
#include "jpeg_hub.h"
#include "link_rig.h"
#include "live_module.h"
#include "routes.h"

#include <httplib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using qvctl::serve::JpegHub;
using qvctl::serve::LiveModule;

constexpr const char *kToken = "unplug-test";

class ServeUnplug : public qv::test::LinkRig
{
protected:
	// The server and the main thread's part of `qvctl serve`: the module's
	// supervision, here every 20 ms.
	struct Server {
		JpegHub hub;
		LiveModule module{ hub, false };
		qvctl::serve::RouteContext routes{ module, hub, kToken, testing::TempDir() };
		httplib::Server http;
		int port = 0;
		std::thread listener;
		std::atomic<bool> stop{ false };
		std::thread supervisor{ [this] {
			while (!stop) {
				module.supervise();
				std::this_thread::sleep_for(20ms);
			}
		} };
		Server()
		{
			qvctl::serve::install_routes(http, routes);
			port = http.bind_to_any_port("127.0.0.1");
			listener = std::thread([this] { http.listen_after_bind(); });
		}
		~Server()
		{
			http.stop();
			listener.join();
			stop = true;
			supervisor.join();
		}
	};

	static std::string status(httplib::Client &c)
	{
		auto r = c.Get("/status");
		return r && r->status == 200 ? r->body : std::string();
	}

	static int post(httplib::Client &c, const std::string &path)
	{
		auto r = c.Post(path.c_str(), { { "X-QV-Token", kToken } }, "", "text/plain");
		return r ? r->status : 0;
	}

	// The frame count in a status body; -1 when there is none.
	static long frames(const std::string &s)
	{
		const std::string key = "\"frames\": {\"count\": ";
		const size_t at = s.find(key);
		return at == std::string::npos ? -1 : std::stol(s.substr(at + key.size()));
	}

	static bool wait_for(const std::function<bool()> &condition,
	                     std::chrono::seconds limit = 20s)
	{
		const auto deadline = std::chrono::steady_clock::now() + limit;
		while (!condition()) {
			if (std::chrono::steady_clock::now() > deadline)
				return false;
			std::this_thread::sleep_for(10ms);
		}
		return true;
	}
};

TEST_F(ServeUnplug, ModuleGoneWhileUnpluggedAndThePictureGoesOnOnceItIsBack)
{
	plug();
	Server server;
	ASSERT_GT(server.port, 0);
	httplib::Client client("127.0.0.1", server.port);
	const auto connected = [&] {
		return status(client).find("\"connected\": true") != std::string::npos;
	};
	ASSERT_TRUE(wait_for(connected));
	ASSERT_EQ(post(client, "/camera?state=on"), 200);
	ASSERT_EQ(post(client, "/video?state=on"), 200);
	ASSERT_TRUE(wait_for([&] { return frames(status(client)) >= 5; }));

	unplug();
	ASSERT_TRUE(wait_for([&] {
		return status(client).find("\"connected\": false") != std::string::npos;
	})) << status(client);
	EXPECT_EQ(post(client, "/camera?state=on"), 502) << "a command while the module is gone";
	const long before = frames(status(client));

	replug();
	ASSERT_TRUE(wait_for([&] {
		const std::string s = status(client);
		return s.find("\"connected\": true") != std::string::npos &&
		       s.find("\"connections\": 2") != std::string::npos;
	})) << status(client);
	// Camera and video on again as they were: frames come without a command.
	EXPECT_TRUE(wait_for([&] { return frames(status(client)) >= before + 5; }))
	    << status(client);
}

} // namespace
