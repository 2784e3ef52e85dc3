// The module as the server sees it: one connection that is made again once a
// second while the module is gone, the commands the page sends, and what the
// status panel shows (counters kept by the library's callbacks).
#pragma once

#include "jpeg_hub.h"

#include "qv.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>

namespace qvctl::serve {

// What the module said when the connection was made, or last changed.
struct ModuleFacts {
	bool connected = false;
	int version_result = -1;
	int32_t version = 0;
	int config_result = -1;
	qv_camera_config config{};
	int selftest_result = -1;
	qv_hw_test selftest{};
	bool camera_on = false, video_on = false;
	uint64_t connections = 0; // made so far
};

// Counters for the status panel, written on the reader thread.
struct StreamTotals {
	std::atomic<uint64_t> frames{ 0 }, frame_bytes{ 0 };
	std::atomic<int> width{ 0 }, height{ 0 };
	std::atomic<uint64_t> markers{ 0 };
	std::atomic<uint32_t> last_marker{ 0 };
	std::atomic<uint64_t> box_payloads[2]{}, box_bytes[2]{};
	std::atomic<uint32_t> box_last_size[2]{};
};

// The upload in progress or last done.
struct UploadState {
	std::string kind; // model, model2, firmware; empty before the first
	bool running = false;
	uint32_t sent = 0, total = 0;
	int result = 0; // 0 accepted, >0 the module's verdict, <0 a failure
};

enum class UploadKind { Model, Model2, Firmware };

class LiveModule
{
public:
	// verbose: the library's lines on standard error.
	LiveModule(JpegHub &hub, bool verbose);
	~LiveModule(); // camera off, callbacks gone, connection closed
	LiveModule(const LiveModule &) = delete;
	LiveModule &operator=(const LiveModule &) = delete;

	// Main thread, often: closes a lost connection, tries to connect once a
	// second while there is none.
	void supervise();

	// Commands from the page; each returns the library's result (-1 with no
	// connection).
	int camera(bool on);
	int video_on();
	// Sets the configuration and reads it back into readback.
	int set_config(const qv_camera_config &config, qv_camera_config &readback);
	int get_frame(qv_frame &frame);
	// Uploads path; false when another upload runs (nothing is done).
	bool upload(UploadKind kind, const std::string &path, int &result);

	ModuleFacts facts() const;
	UploadState upload_state() const;
	const StreamTotals &totals() const { return totals_; }

private:
	void connect();
	void read_facts();
	template <class F>
	int while_connected(F &&command);

	static void on_frame(const qv_frame *f, void *self) noexcept;
	static void on_box(int device, const uint8_t *data, uint32_t size, void *self) noexcept;
	static void on_marker(uint32_t arg, void *self) noexcept;
	static void on_link_lost(int code, void *self) noexcept;
	static void on_progress(uint32_t sent, uint32_t total, void *self) noexcept;

	JpegHub &hub_;
	StreamTotals totals_;
	std::atomic<bool> lost_{ false };
	std::chrono::steady_clock::time_point next_attempt_{};

	// Commands hold it shared; connecting and closing hold it alone.
	std::shared_mutex link_;
	mutable std::mutex facts_mutex_;
	ModuleFacts facts_;
	mutable std::mutex upload_mutex_;
	UploadState upload_;
};

} // namespace qvctl::serve
