// Drives the endpoint's receive path in phases for instruction counts under
// callgrind, which repeat from run to run where timings do not:
//
//   valgrind --tool=callgrind --separate-threads=yes --compress-strings=no
//       --callgrind-out-file=DIR/cg.out qv_bench_callgrind
//
// Each phase ends with a dump named after it. Callgrind dumps only the thread
// that asks, so the reader thread's phases end with a control indication
// whose callback asks for the dump on the reader thread; bench/report.py
// reads the files:
//
//   empty          nothing but the control packets: the cost of one control
//                  packet between two dumps, which every reader phase holds
//                  once and the report subtracts.
//   rsp <size>     kPackets requests, each answered by one response packet of
//                  <size> bytes that the endpoint copies into the caller's
//                  record. The reader thread's count is the receive path:
//                  gathering the header and the payload through the
//                  transport, dispatch, and the copy into the record.
//   ind <size>     kPackets indications of <size> bytes handed to a callback
//                  without a copy (reader thread).
//   memcpy <size>  on the main thread, the copies the endpoint makes in
//                  "rsp <size>": kPackets memcpy calls of <size> bytes from
//                  the same receive buffer into the same record.
//   checksum <n>   on the main thread, calculate_checksum over n bytes.
//
// Two sizes per path separate the fixed cost per packet from the cost per
// byte by a linear fit. Without valgrind the dumps do nothing and the driver
// only checks that every phase completes.
//
// The peer is a minimal responder over the socket link rather than the module
// stand-in: only the reader thread's counts are used, and a minimal peer keeps
// the phases short under callgrind.

#include "harness.h"
#include "qv.h"
#include "qv_api_internal.h"
#include "socket_link.h"

#include <valgrind/callgrind.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

namespace {

using namespace qv;
using namespace qv::bench;

constexpr int kPackets = 32;
constexpr uint32_t kSmall = 64;
constexpr uint32_t kLarge = SPP_MAX_DATA;
constexpr uint32_t kSumBytes = 4 * SPP_MAX_DATA;
constexpr uint16_t kMsgAnswer = 0x200;
constexpr uint16_t kMsgStream = 0x201;
constexpr uint16_t kMsgDump = 0x202; // payload: the phase's name, kNameSize bytes
constexpr uint32_t kNameSize = 32;

alignas(64) uint8_t g_rx[SPP_MAX_DATA];      // the endpoint's receive buffer
alignas(64) uint8_t g_record[SPP_MAX_DATA];  // the caller's record
alignas(64) uint8_t g_payload[SPP_MAX_DATA]; // what the peer sends

std::atomic<uint32_t> g_answer_size{ 0 };
std::atomic<uint32_t> g_indications{ 0 };

void *(*volatile g_memcpy)(void *, const void *, size_t) = memcpy;

void on_indication(void *, uint16_t msg_type, uint32_t, uint8_t *data, uint32_t size)
{
	if (msg_type == kMsgDump && size == kNameSize) {
		char name[kNameSize + 1];
		memcpy(name, data, kNameSize);
		name[kNameSize] = 0;
		CALLGRIND_DUMP_STATS_AT(name);
		g_indications.fetch_add(1);
		g_indications.notify_all();
	} else if (msg_type == kMsgStream) {
		g_indications.fetch_add(1);
		g_indications.notify_all();
	}
}

void wait_indications(uint32_t n)
{
	for (uint32_t v = g_indications.load(); v < n; v = g_indications.load())
		g_indications.wait(v);
}

// Ends a phase of the reader thread: the control packet's callback dumps
// the reader's counts, after every packet sent before it.
void reader_dump(const qv_spp_io &peer, const std::string &name)
{
	char payload[kNameSize] = {};
	memcpy(payload, name.data(), std::min<size_t>(name.size(), kNameSize - 1));
	g_indications.store(0);
	write_packet(peer, make_header(SPP_KIND_IND, kMsgDump, 0, kNameSize), payload);
	wait_indications(1);
}

// Ends a phase of the main thread.
void main_dump(const std::string &name)
{
	CALLGRIND_DUMP_STATS_AT(name.c_str());
}

void answers(qv_spp *spp, uint32_t size)
{
	g_answer_size.store(size);
	for (int i = 0; i < kPackets; i++) {
		qv_spp_rsp rsp{ g_record, sizeof(g_record), 0, 0, 0 };
		if (qv_spp_send_req(spp, kMsgAnswer, 0, nullptr, 0, QV_REQ_TIMEOUT_MS, &rsp) != 0 ||
		    rsp.filled != size)
			fail("answer phase failed");
	}
}

void indications(const qv_spp_io &peer, uint32_t size)
{
	g_indications.store(0);
	const spp_header h = make_header(SPP_KIND_IND, kMsgStream, 0, size);
	for (int i = 0; i < kPackets; i++)
		write_packet(peer, h, g_payload);
	wait_indications(kPackets);
}

void copies(uint32_t size)
{
	for (int i = 0; i < kPackets; i++)
		g_memcpy(g_record, g_rx, size);
}

} // namespace

int main()
{
	for (uint32_t i = 0; i < sizeof(g_payload); i++)
		g_payload[i] = uint8_t(i * 131 + (i >> 11));

	sim::SocketLink link;
	// The endpoint's reader is the first thread the driver starts.
	qv_spp *spp = qv_spp_init(&link.host(), g_rx);
	if (!spp)
		fail("qv_spp_init failed");
	qv_spp_register_ind_cb(spp, on_indication, nullptr);
	auto peer = std::make_unique<Responder>(
	    link.module(), [](const qv_spp_io &io, const spp_header &h, const uint8_t *) {
		    const uint32_t size = g_answer_size.load();
		    write_packet(io, make_header(SPP_KIND_RSP, h.msg_type, 0, size), g_payload);
	    });

	// Once through every path first: lazy symbol binding and first touches
	// of the buffers are not the steady state.
	answers(spp, kLarge);
	indications(link.module(), kLarge);
	copies(kLarge);
	reader_dump(link.module(), "warm-up");
	reader_dump(link.module(), "empty");

	for (uint32_t size : { kSmall, kLarge }) {
		answers(spp, size);
		reader_dump(link.module(), "rsp " + std::to_string(size));
		indications(link.module(), size);
		reader_dump(link.module(), "ind " + std::to_string(size));
		main_dump("main");
		copies(size);
		main_dump("memcpy " + std::to_string(size));
	}

	main_dump("main");
	uint32_t sum = 0;
	for (uint32_t at = 0; at < kSumBytes; at += SPP_MAX_DATA)
		sum += calculate_checksum(g_payload, SPP_MAX_DATA);
	main_dump("checksum " + std::to_string(kSumBytes));
	printf("checksum %08x\n", sum);

	peer.reset();
	link.cut(-EPIPE); // the reader returns from its read at once
	qv_spp_uninit(spp);
	return 0;
}
