// Packet protocol: header and checksum, the endpoint and its reader thread,
// and the senders.

#include "qv.h"

#include "callback_slot.h"
#include "last_error.h"
#include "line_budget.h"
#include "log.h"
#include "send_lock.h"
#include "qv_api_internal.h"
#include "spp_internal.h"
#include "spp_wire.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <thread>

#include <pthread.h>
#include <semaphore.h>
#include <signal.h>

namespace qv {

void build_header(uint8_t kind, uint8_t more, uint16_t msg_type, uint32_t arg, uint32_t data_size,
                  spp_header *h)
{
	h->magic = SPP_MAGIC;
	h->flags = ((kind & 3) << SPP_FLAG_KIND_SHIFT) | (more & 1);
	h->checksum = 0;
	h->reserved = 0;
	h->msg_type = msg_type;
	h->data_size = data_size;
	h->arg = arg;
	seal_header(*h);
}

void seal_header(spp_header &h)
{
	h.checksum = 0;
	h.checksum = static_cast<uint16_t>(0x10000 - checksum(&h));
}

uint16_t checksum(const spp_header *h)
{
	const auto *bytes = reinterpret_cast<const uint8_t *>(h);
	uint16_t sum = 0;
	for (int i = 0; i < SPP_HEADER_SIZE; i += 2)
		sum += bytes[i] | (bytes[i + 1] << 8);
	return sum;
}

uint32_t resynchronise(uint8_t *header)
{
	const uint8_t *next = std::find(header + 1, header + SPP_HEADER_SIZE, SPP_MAGIC);
	uint32_t kept = header + SPP_HEADER_SIZE - next;
	memmove(header, next, kept);
	return kept;
}

} // namespace qv

using namespace qv;

namespace {

using spp_handler = void (*)(qv_spp *spp, const spp_header *header, uint8_t *data,
                             uint32_t data_size);

enum RxState { RX_HEADER = 0, RX_PAYLOAD = 1 };

// After a failed transport read the reader waits this long before the next
// one, so that a vanished module neither spins a core nor floods stdout.
constexpr auto kReadFailurePause = std::chrono::milliseconds(150);

// Reads whose length the reader cannot know in advance (a header, or the
// search for one) ask for a whole number of USB packets into the reader's own
// buffer: a bulk read shorter than the packet that arrives fails with an
// overflow and loses that data. 1024 is a multiple of every bulk packet size
// (64, 512, 1024). While no magic byte is in sight the reader asks for a large
// block, so that joining a stream part-way through a large payload takes few
// reads. Bytes beyond what a step needs are kept for the next step.
constexpr uint32_t kHeaderRead = 1024;
constexpr uint32_t kSearchRead = kStageBytes;

// A single failed read fails nothing: the next one may well succeed. The
// waiting request ends when this many reads in a row have failed.
constexpr int kFailedReadsToGiveUp = 2;

// A deadline on the monotonic clock: the board's wall clock jumps when it is
// set at boot, and its 32-bit time_t ends in 2038.
using Deadline = std::optional<timespec>;

void handle_req(qv_spp *spp, const spp_header *header, uint8_t *data, uint32_t data_size);
void handle_rsp(qv_spp *spp, const spp_header *header, uint8_t *data, uint32_t data_size);
void handle_ind(qv_spp *spp, const spp_header *header, uint8_t *data, uint32_t data_size);
void handle_ack(qv_spp *spp, const spp_header *header, uint8_t *data, uint32_t data_size);

} // namespace

struct qv_spp {
	qv_spp_io io;
	uint8_t *rx_buf = nullptr;
	std::unique_ptr<uint8_t[]> owned_rx_buf;
	// Reader thread only: bytes read for a header or while searching for
	// one; those from stage_pos to stage_end are still to be used.
	uint8_t *stage = nullptr;
	std::unique_ptr<uint8_t[]> owned_stage;
	uint32_t stage_pos = 0;
	uint32_t stage_end = 0;
	LineBudget unexpected_lines; // reader thread only
	pthread_t reader{};
	SendLock send_lock;
	std::mutex rsp_lock;
	sem_t rsp_sem;
	std::atomic<int> running{ 0 };

	// Guarded by rsp_lock.
	uint32_t pending_msg_type = 0;
	qv_spp_rsp *pending_rsp = nullptr;
	Deadline pending_deadline;
	uint64_t pending_total = 0; // every payload byte of the response so far
	int rsp_pending = 0;
	bool rsp_done = false; // the awaited response completed, or a read failed
	int rsp_error = 0;     // the failed read's code when that ended the wait
	// The reader's claim on the record: the packet it reads goes straight
	// to direct_to, the record's free space (null: no claim). While
	// direct_reading, a transport read into it is under way, and the
	// sender's withdrawal waits on direct_idle until it has ended.
	uint8_t *direct_to = nullptr;
	bool direct_reading = false;
	std::condition_variable direct_idle;

	spp_handler handlers[4] = { handle_req, handle_rsp, handle_ind, handle_ack };
	CallbackSlot<qv_spp_cb> req;
	CallbackSlot<qv_spp_cb> ind;
	CallbackSlot<link_lost_fn> link_lost;
};

namespace {

// The reader thread's endpoint and the place of the packet it dispatches.
thread_local const qv_spp *t_reader_of = nullptr;
thread_local PacketPlace t_place{};

timespec abs_time(int ms)
{
	timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	int64_t ns = int64_t(now.tv_nsec) + int64_t(ms) * 1000000;
	timespec deadline;
	deadline.tv_sec = now.tv_sec + ns / 1000000000;
	deadline.tv_nsec = ns % 1000000000;
	return deadline;
}

// The same instant on the steady clock, which reads CLOCK_MONOTONIC.
std::chrono::steady_clock::time_point steady_time(const timespec &t)
{
	return std::chrono::steady_clock::time_point(
	    std::chrono::duration_cast<std::chrono::steady_clock::duration>(
	        std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec)));
}

// The time left, rounded up to whole milliseconds: 0 or less only once the
// deadline has passed, as a transport takes a time-out of 0 for no limit.
int ms_from_now(const timespec &deadline)
{
	timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	const int64_t ns = (int64_t(deadline.tv_sec) - now.tv_sec) * 1000000000 +
	                   (int64_t(deadline.tv_nsec) - now.tv_nsec);
	const int64_t ms = ns > 0 ? (ns + 999999) / 1000000 : ns / 1000000;
	return static_cast<int>(std::clamp<int64_t>(ms, INT32_MIN, INT32_MAX));
}

void dispatch_to(qv_spp *spp, CallbackSlot<qv_spp_cb> &slot, const char *name,
                 const spp_header *header, uint8_t *data, uint32_t data_size)
{
	if (slot.invoke([&](qv_spp_cb cb, void *ctx) {
		    cb(ctx, header->msg_type, header->arg, data, data_size);
	    }))
		return;
	if (spp->unexpected_lines.take())
		log_print("%s callback is not registerd: %d, msg_type=%d, arg=%d, data_size=%zu",
		          name, header_kind(*header), header->msg_type,
		          static_cast<int>(header->arg), static_cast<size_t>(data_size));
}

void handle_req(qv_spp *spp, const spp_header *header, uint8_t *data, uint32_t data_size)
{
	dispatch_to(spp, spp->req, "REQ", header, data, data_size);
}

void handle_ind(qv_spp *spp, const spp_header *header, uint8_t *data, uint32_t data_size)
{
	dispatch_to(spp, spp->ind, "IND", header, data, data_size);
}

void handle_ack(qv_spp *spp, const spp_header *header, uint8_t *, uint32_t data_size)
{
	if (spp->unexpected_lines.take())
		log_print("Unsuported protocol ACK: %d, msg_type=%d, arg=%d, data_size=%zu",
		          header_kind(*header), header->msg_type, static_cast<int>(header->arg),
		          static_cast<size_t>(data_size));
}

// Whether h belongs to the response a sender waits for. With rsp_lock held.
bool awaited(const qv_spp *spp, const spp_header &h)
{
	return spp->rsp_pending && !spp->rsp_done && h.msg_type == spp->pending_msg_type &&
	       spp->pending_rsp;
}

// Counts a packet of the awaited response, stored bytes of it in the record,
// and completes the wait with the last packet. With rsp_lock held.
void count_rsp_packet(qv_spp *spp, const spp_header &h, uint32_t stored)
{
	qv_spp_rsp *r = spp->pending_rsp;
	// Counted in 64 bits: packets whose sizes add up past 2^32 must not wrap
	// to a total that looks like the expected one.
	spp->pending_total += h.data_size;
	r->total = static_cast<uint32_t>(std::min<uint64_t>(spp->pending_total, UINT32_MAX));
	r->filled += stored;
	if (!header_more(h)) {
		r->arg = h.arg;
		spp->rsp_done = true;
		sem_post(&spp->rsp_sem);
	}
}

// A response packet read into the receive buffer: what fits is copied.
void handle_rsp(qv_spp *spp, const spp_header *header, uint8_t *data, uint32_t data_size)
{
	std::lock_guard lock(spp->rsp_lock);
	if (!awaited(spp, *header))
		return;
	qv_spp_rsp *r = spp->pending_rsp;
	uint32_t n = std::min(r->capacity - r->filled, data_size);
	if (n != 0)
		memcpy(r->buf + r->filled, data, n);
	count_rsp_packet(spp, *header, n);
}

// The payload of a packet of the awaited response that fits the record's
// free space is read straight into the record, sparing the copy. Returns
// where it goes, or null when it goes to the receive buffer.
uint8_t *claim_record(qv_spp *spp, const spp_header &h)
{
	if (header_kind(h) != SPP_KIND_RSP || h.data_size == 0)
		return nullptr;
	std::lock_guard lock(spp->rsp_lock);
	if (!awaited(spp, h))
		return nullptr;
	qv_spp_rsp *r = spp->pending_rsp;
	if (r->capacity - r->filled < h.data_size)
		return nullptr;
	spp->direct_to = r->buf + r->filled;
	return spp->direct_to;
}

// Starts a read into the claimed record: false when the sender has withdrawn
// it. The read's time-out ends with the sender's deadline, so that a sender
// that gives up waits for no read beyond it.
bool begin_direct_read(qv_spp *spp, int *timeout_ms)
{
	std::lock_guard lock(spp->rsp_lock);
	if (!spp->direct_to)
		return false;
	spp->direct_reading = true;
	*timeout_ms = SPP_READ_TIMEOUT_MS;
	if (spp->pending_deadline)
		*timeout_ms = std::clamp(ms_from_now(*spp->pending_deadline), 1, SPP_READ_TIMEOUT_MS);
	return true;
}

void end_direct_read(qv_spp *spp)
{
	{
		std::lock_guard lock(spp->rsp_lock);
		spp->direct_reading = false;
	}
	spp->direct_idle.notify_all();
}

// The claimed packet is in the record: count it, unless the sender withdrew
// the record after the packet's last read.
void complete_direct_rsp(qv_spp *spp, const spp_header &h)
{
	std::lock_guard lock(spp->rsp_lock);
	if (!spp->direct_to)
		return;
	spp->direct_to = nullptr;
	count_rsp_packet(spp, h, h.data_size);
}

void drop_claim(qv_spp *spp)
{
	std::lock_guard lock(spp->rsp_lock);
	spp->direct_to = nullptr;
}

// Reads that keep failing end the wait of a sender that awaits a response:
// the response cannot come through a transport that fails.
void fail_pending_rsp(qv_spp *spp, int error)
{
	std::lock_guard lock(spp->rsp_lock);
	if (!spp->rsp_pending || spp->rsp_done)
		return;
	spp->rsp_done = true;
	spp->rsp_error = error;
	sem_post(&spp->rsp_sem);
}

// Copies up to missing staged bytes to dest; while searching, skips to the
// first magic byte (dropping everything when there is none).
uint32_t take_staged(qv_spp *spp, uint8_t *dest, uint32_t missing, bool searching)
{
	const uint8_t *from = spp->stage + spp->stage_pos;
	const uint8_t *end = spp->stage + spp->stage_end;
	if (searching)
		from = std::find(from, end, SPP_MAGIC);
	uint32_t n = std::min<uint32_t>(missing, end - from);
	memcpy(dest, from, n);
	spp->stage_pos = (from - spp->stage) + n;
	return n;
}

// One read for the reader thread: staged bytes first (while searching, from
// their first magic byte on, or none). A header, or the search for one, reads
// a whole number of packets into the stage; a payload reads exactly the
// missing bytes straight into place. Returns the bytes given to dest, 0 when
// none came, a negative code of a failed read, or the count of a transport
// read that returned more than it was asked for; *asked is the length of the
// transport read, if there was one. A payload read waits at most timeout_ms.
int read_some(qv_spp *spp, uint8_t *dest, uint32_t missing, RxState state, bool searching,
              uint32_t *asked, int timeout_ms)
{
	*asked = missing;
	if (spp->stage_pos == spp->stage_end && state == RX_HEADER) {
		*asked = searching ? kSearchRead : kHeaderRead;
		int r = spp->io.read_fn(spp->io.read_ctx, spp->stage, static_cast<int>(*asked),
		                        SPP_READ_TIMEOUT_MS);
		if (r <= 0 || static_cast<uint32_t>(r) > *asked)
			return r;
		spp->stage_pos = 0;
		spp->stage_end = static_cast<uint32_t>(r);
	}
	if (spp->stage_pos != spp->stage_end)
		return static_cast<int>(take_staged(spp, dest, missing, searching));
	return spp->io.read_fn(spp->io.read_ctx, dest, static_cast<int>(missing), timeout_ms);
}

// The kind and type of a message whose last packet said "more" packets follow.
struct Message {
	bool valid = false;
	uint8_t kind = 0;
	uint16_t msg_type = 0;

	// The place of the packet h in the stream, and h's message afterwards.
	PacketPlace follow(const spp_header &h, bool after_break)
	{
		PacketPlace place;
		place.more = header_more(h);
		place.continues = valid && kind == header_kind(h) && msg_type == h.msg_type;
		place.after_break = after_break;
		valid = place.more;
		kind = header_kind(h);
		msg_type = h.msg_type;
		return place;
	}
};

// Where the payload of the packet being read goes: the receive buffer; the
// record of the awaited response, claimed; or the receive buffer as scratch
// for a packet whose record was withdrawn part-way, which is then dropped
// whole rather than handed on with its first bytes missing.
struct Payload {
	enum Target { RX_BUF, RECORD, DROPPED } target;
	uint8_t *base;
};

Payload place_payload(qv_spp *spp, const spp_header &h)
{
	if (uint8_t *record = claim_record(spp, h))
		return { Payload::RECORD, record };
	return { Payload::RX_BUF, spp->rx_buf };
}

// One payload read, into the record while the claim holds.
int read_payload(qv_spp *spp, Payload &p, uint32_t count, uint32_t missing, uint32_t *asked)
{
	int timeout_ms = SPP_READ_TIMEOUT_MS;
	if (p.target == Payload::RECORD && !begin_direct_read(spp, &timeout_ms))
		p = { Payload::DROPPED, spp->rx_buf };
	const bool direct = p.target == Payload::RECORD;
	int r = read_some(spp, p.base + count, missing, RX_PAYLOAD, false, asked, timeout_ms);
	if (direct)
		end_direct_read(spp);
	return r;
}

void dispatch(qv_spp *spp, const Payload &p, const spp_header &header)
{
	if (p.target == Payload::RECORD)
		complete_direct_rsp(spp, header);
	else if (p.target == Payload::RX_BUF)
		spp->handlers[header_kind(header)](spp, &header, spp->rx_buf, header.data_size);
}

void report_link_lost(qv_spp *spp, int code)
{
	spp->link_lost.invoke([&](link_lost_fn fn, void *ctx) { fn(ctx, code); });
}

void *read_thread(void *arg)
{
	auto *spp = static_cast<qv_spp *>(arg);
	t_on_reader_thread = true;
	t_reader_of = spp;
	log_print("spp read thread run...\n");

	spp_header header;
	auto *header_bytes = reinterpret_cast<uint8_t *>(&header);
	RxState state = RX_HEADER;
	uint32_t count = 0;
	bool searching = false;  // the last 16 bytes held no magic byte
	int failed_reads = 0;    // failed reads in a row
	int first_failure = 0;   // the code of the row's first failed read
	bool link_lost = false;  // reported once per endpoint
	Message open{};          // the message that the last packet left open
	bool dispatched = false; // a packet has been dispatched
	bool lost_bytes = false; // bytes were lost since the last packet
	Payload payload{ Payload::RX_BUF, spp->rx_buf };

	while (spp->running.load(std::memory_order_acquire)) {
		uint8_t *dest = nullptr;
		uint32_t missing;
		if (state == RX_HEADER) {
			if (count == SPP_HEADER_SIZE) {
				if (header_acceptable(header)) {
					count = 0;
					state = RX_PAYLOAD;
					payload = place_payload(spp, header);
				} else {
					count = resynchronise(header_bytes);
					searching = count == 0;
					open.valid = false;
					lost_bytes = dispatched;
				}
				continue;
			}
			dest = header_bytes + count;
			missing = SPP_HEADER_SIZE - count;
		} else {
			if (count == header.data_size) {
				t_place = open.follow(header, lost_bytes);
				dispatched = true;
				lost_bytes = false;
				dispatch(spp, payload, header);
				spp->unexpected_lines.settle();
				count = 0;
				state = RX_HEADER;
				continue;
			}
			missing = header.data_size - count;
		}

		uint32_t asked;
		int r = state == RX_PAYLOAD
		            ? read_payload(spp, payload, count, missing, &asked)
		            : read_some(spp, dest, missing, state, searching, &asked,
		                        SPP_READ_TIMEOUT_MS);
		if (r >= 0 && static_cast<uint32_t>(r) <= missing) {
			count += r;
			if (r > 0)
				searching = false;
			failed_reads = 0;
			continue;
		}

		log_print("read data failed! size=%d, ret=%d\n", static_cast<int>(asked), r);
		if (r < 0) {
			if (failed_reads++ == 0)
				first_failure = r;
			if (failed_reads >= kFailedReadsToGiveUp) {
				fail_pending_rsp(spp, first_failure);
				if (!link_lost) {
					link_lost = true;
					report_link_lost(spp, first_failure);
				}
			}
		}
		// The data of a failed read is lost (a bulk overflow drops the
		// rest of its transfer), and a transport that returned more than
		// it was asked for cannot be trusted: what was gathered is
		// incomplete, so look for a header again.
		state = RX_HEADER;
		count = 0;
		if (payload.target == Payload::RECORD)
			drop_claim(spp);
		spp->stage_pos = spp->stage_end = 0;
		open.valid = false;
		lost_bytes = dispatched;
		std::this_thread::sleep_for(kReadFailurePause);
	}
	return nullptr;
}

// Starts the reader with every signal blocked but those that report a fault of
// the thread itself, so that the application's handlers never run on it. The
// new thread inherits the mask in force while it is created.
int start_reader(qv_spp *spp, const pthread_attr_t *attr)
{
	sigset_t all, saved;
	sigfillset(&all);
	for (int fault : { SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS })
		sigdelset(&all, fault);
	pthread_sigmask(SIG_SETMASK, &all, &saved);
	int r = pthread_create(&spp->reader, attr, read_thread, spp);
	pthread_sigmask(SIG_SETMASK, &saved, nullptr);
	return r;
}

int create_thread(qv_spp *spp)
{
	int r = sem_init(&spp->rsp_sem, 0, 0);
	spp->running.store(1);
	if (r != 0) {
		log_print("qv_spp(%d): sem_init error: %d\n", __LINE__, r);
		return r;
	}

	pthread_attr_t attr;
	r = pthread_attr_init(&attr);
	if (r != 0) {
		log_print("qv_spp(%d): pthread_attr_init error: %d\n", __LINE__, r);
		sem_destroy(&spp->rsp_sem);
		return r;
	}
	r = start_reader(spp, &attr);
	pthread_attr_destroy(&attr);
	if (r != 0) {
		log_print("qv_spp(%d): spp read thread creation failed!\n", __LINE__);
		sem_destroy(&spp->rsp_sem);
		return r;
	}
	log_print("spp read thread created\n");
	return 0;
}

int detack_thread(qv_spp *spp)
{
	spp->running.store(0, std::memory_order_release);
	int r = pthread_join(spp->reader, nullptr);
	if (r != 0)
		log_print("Thread pthread_join error %d!\n", r);
	else
		log_print("read thread is stop.\n");
	sem_destroy(&spp->rsp_sem);
	return r;
}

} // namespace

// Ends the reader's loop after its current read, without waiting for it;
// qv_spp_uninit then joins it.
void qv::spp_request_stop(qv_spp *spp)
{
	spp->running.store(0, std::memory_order_release);
}

namespace {

void register_rsp(qv_spp *spp, uint16_t msg_type, qv_spp_rsp *rsp, const Deadline &deadline)
{
	std::lock_guard lock(spp->rsp_lock);
	spp->pending_msg_type = msg_type;
	spp->pending_rsp = rsp;
	spp->pending_deadline = deadline;
	spp->pending_total = 0;
	spp->rsp_pending = 1;
	spp->rsp_done = false;
	spp->rsp_error = 0;
}

// Withdraws the registration and returns the code of a failed read that
// ended the wait, or 0. A read into the record under way is waited for (it
// ends by the sender's deadline), so nothing writes the record once the
// sender has returned. Completions left on the semaphore (a response that
// came just after the deadline, or a second one) are consumed here, so they
// cannot end a later wait early.
int withdraw_rsp(qv_spp *spp)
{
	std::unique_lock lock(spp->rsp_lock);
	spp->rsp_pending = 0;
	spp->pending_rsp = nullptr;
	spp->direct_to = nullptr;
	spp->direct_idle.wait(lock, [spp] { return !spp->direct_reading; });
	while (sem_trywait(&spp->rsp_sem) == 0) {
	}
	return spp->rsp_error;
}

// 0 when the response completed, -1 when the deadline passed first. A
// signal does not end the wait.
int wait_rsp(qv_spp *spp, const Deadline &deadline)
{
	int r;
	do {
		r = deadline ? sem_clockwait(&spp->rsp_sem, CLOCK_MONOTONIC, &*deadline)
		             : sem_wait(&spp->rsp_sem);
	} while (r != 0 && errno == EINTR);
	return r == 0 ? 0 : -1;
}

// Writes the whole buffer: its length, 0 or a negative code from the
// transport, or -1 when the deadline passed first, also part-way.
int write_data(qv_spp *spp, const uint8_t *buf, uint32_t length, const Deadline &deadline)
{
	uint32_t left = length;
	int remaining = deadline ? ms_from_now(*deadline) : 0;
	while ((!deadline || remaining > 0) && length != 0) {
		// The transport's write never modifies the buffer.
		int r =
		    spp->io.write_fn(spp->io.write_ctx, const_cast<uint8_t *>(buf + length - left),
		                     static_cast<int>(left), remaining);
		if (r <= 0)
			return fail(r == 0 ? QV_E_TIMEOUT : QV_E_LINK, r);
		if (static_cast<uint32_t>(r) >= left)
			return static_cast<int>(length);
		left -= r;
		if (deadline)
			remaining = ms_from_now(*deadline);
	}
	return fail(QV_E_TIMEOUT, -1);
}

int send_packet(qv_spp *spp, const spp_header *header, const uint8_t *data, uint32_t data_size,
                const Deadline &deadline)
{
	int r =
	    write_data(spp, reinterpret_cast<const uint8_t *>(header), SPP_HEADER_SIZE, deadline);
	if (r > 0 && data_size != 0)
		return write_data(spp, data, data_size, deadline);
	return r;
}

// The one line that reports an awaited response that did not come.
void report_failed_wait(uint16_t msg_type, int result)
{
	log_print("qv_spp(%d): send req %d timeout ret=%d\n", __LINE__, msg_type, result);
}

// Writes the message as packets of at most SPP_MAX_DATA bytes: 1 when all
// went out, else the failed write's result (-1 for a write that moved
// nothing), its reason recorded.
int send_message(qv_spp *spp, uint8_t kind, uint16_t msg_type, uint32_t arg, const uint8_t *data,
                 uint32_t data_size, const Deadline &deadline)
{
	int result = -1;
	uint32_t sent = 0;
	do {
		uint32_t chunk = data_size - sent;
		uint8_t more = 0;
		if (chunk > SPP_MAX_DATA) {
			chunk = SPP_MAX_DATA;
			more = 1;
		}
		spp_header header;
		build_header(kind, more, msg_type, arg, chunk, &header);
		result = send_packet(spp, &header, data ? data + sent : nullptr, chunk, deadline);
		sent += chunk;
	} while (result > 0 && sent < data_size);
	return result == 0 ? -1 : result > 0 ? 1 : result;
}

int qv_spp_send_and_wait(qv_spp *spp, uint8_t kind, uint16_t msg_type, uint32_t arg,
                         const uint8_t *data, uint32_t data_size, int timeout_ms, qv_spp_rsp *rsp)
{
	// A header without its payload would leave the peer waiting for bytes
	// that never come: bad arguments send nothing.
	if (!spp || (!data && data_size != 0))
		return fail(QV_E_ARG, -1);
	const bool awaits = kind == SPP_KIND_REQ && rsp;
	if (awaits && !rsp->buf && rsp->capacity != 0)
		return fail(QV_E_ARG, -1);
	// The reader thread cannot read the response while it waits for it.
	if (awaits && t_reader_of == spp) {
		report_failed_wait(msg_type, -1);
		return fail(QV_E_TIMEOUT, -1);
	}

	Deadline deadline;
	if (timeout_ms > 0)
		deadline = abs_time(timeout_ms);

	// Another sender may hold the lock for as long as its own answer takes
	// (an upload's verdict has no limit): a deadline bounds this wait too.
	std::unique_lock send(spp->send_lock, std::defer_lock);
	if (!deadline)
		send.lock();
	else if (!send.try_lock_until(steady_time(*deadline))) {
		if (awaits)
			report_failed_wait(msg_type, -1);
		return fail(QV_E_TIMEOUT, -1);
	}
	if (awaits)
		register_rsp(spp, msg_type, rsp, deadline);

	int result = send_message(spp, kind, msg_type, arg, data, data_size, deadline);
	if (!awaits)
		return result > 0 ? 0 : result;

	const bool waited = result > 0;
	if (waited && wait_rsp(spp, deadline) != 0)
		result = fail(QV_E_TIMEOUT, -1);
	else if (waited)
		result = 0;
	int read_error = withdraw_rsp(spp);
	if (waited && read_error != 0)
		result = fail(QV_E_LINK, read_error);
	if (waited && result != 0)
		report_failed_wait(msg_type, result);
	return result;
}

} // namespace

namespace {

// The buffer given, or a zeroed one of n bytes that owned keeps (null when
// there is no memory for it).
uint8_t *given_or_owned(uint8_t *given, std::unique_ptr<uint8_t[]> &owned, uint32_t n)
{
	if (given)
		return given;
	owned.reset(new (std::nothrow) uint8_t[n]());
	return owned.get();
}

} // namespace

qv_spp *qv::spp_init(const qv_spp_io *io, RxBuffers buffers)
{
	if (!io || !io->read_fn || !io->write_fn)
		return nullptr;

	std::unique_ptr<qv_spp> spp(new (std::nothrow) qv_spp);
	if (!spp)
		return nullptr;
	spp->io = *io;
	// Both buffers start zeroed. The USB emulation of the tests copies an
	// IN transfer's bytes back only where they differ from what the buffer
	// held, so a fresh allocation that happens to hold the same bytes would
	// stay "uninitialised" to memory checkers although its values are right.
	spp->stage = given_or_owned(buffers.stage, spp->owned_stage, kSearchRead);
	spp->rx_buf = given_or_owned(buffers.payload, spp->owned_rx_buf, SPP_MAX_DATA);
	if (!spp->stage || !spp->rx_buf)
		return nullptr;

	if (create_thread(spp.get()) != 0)
		return nullptr;
	return spp.release();
}

extern "C" {

qv_spp *qv_spp_init(const qv_spp_io *io, uint8_t *rx_buf)
{
	return qv::spp_init(io, { nullptr, rx_buf });
}

void qv_spp_uninit(qv_spp *spp)
{
	// On its own reader thread the join could never end.
	if (!spp || t_reader_of == spp)
		return;
	detack_thread(spp);
	delete spp;
}

} // extern "C"

namespace qv {

PacketPlace dispatched_packet_place()
{
	return t_place;
}

bool on_reader_thread_of(const qv_spp *spp)
{
	return spp && t_reader_of == spp;
}

void register_link_lost(qv_spp *spp, link_lost_fn fn, void *ctx)
{
	spp->link_lost.publish(fn, ctx);
}

} // namespace qv

extern "C" {

void qv_spp_register_req_cb(qv_spp *spp, qv_spp_cb cb, void *ctx)
{
	if (spp)
		spp->req.publish(cb, ctx);
}

void qv_spp_register_ind_cb(qv_spp *spp, qv_spp_cb cb, void *ctx)
{
	if (spp)
		spp->ind.publish(cb, ctx);
}

int qv_spp_send_req(qv_spp *spp, uint16_t msg_type, uint32_t arg, const uint8_t *data,
                    uint32_t data_size, int timeout_ms, qv_spp_rsp *rsp)
{
	return qv_spp_send_and_wait(spp, SPP_KIND_REQ, msg_type, arg, data, data_size, timeout_ms,
	                            rsp);
}

int qv_spp_send_rsp(qv_spp *spp, uint16_t msg_type, uint32_t arg, const uint8_t *data,
                    uint32_t data_size, int timeout_ms)
{
	return qv_spp_send_and_wait(spp, SPP_KIND_RSP, msg_type, arg, data, data_size, timeout_ms,
	                            nullptr);
}

int qv_spp_send_ind(qv_spp *spp, uint16_t msg_type, uint32_t arg, const uint8_t *data,
                    uint32_t data_size, int timeout_ms)
{
	return qv_spp_send_and_wait(spp, SPP_KIND_IND, msg_type, arg, data, data_size, timeout_ms,
	                            nullptr);
}

} // extern "C"
