// File upload: the exchange on the wire, the checksum, the module's verdict
// and the files that cannot be uploaded.

#include "checksum_cases.h"
#include "device_fixture.h"
#include "file_bytes.h"
#include "temp_dir.h"

#include <thread>

#include <sys/stat.h>
#include <unistd.h>

using namespace qv::test;
using qv::sim::Rule;

namespace {

// Uploads temporary files and compares what the module received with the bytes written. An upload
// is a run of requests of one type: an announcement with argument -1 carrying the size, chunks
// whose argument is their file offset, and a closing request with argument -2 carrying the
// checksum. The answer to the closing request becomes the result of the call. Type 56 belongs to
// qv_update_model, 57 to qv_update_firmware and 60 to qv_update_model_2. Rules and a responder
// step in at single requests to refuse, delay or change the file midway.
std::string write_file(std::string_view name, const std::vector<uint8_t> &bytes)
{
	return test_temp_dir().write(name, bytes);
}

// Lowest byte first whatever the host's order, so 5 becomes 05 00 00 00, ready to compare with a
// request's payload.
std::vector<uint8_t> le32(uint32_t v)
{
	return { uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24) };
}

class Upload : public Device
{
};

} // namespace

TEST(UploadChecksum, MatchesTheWorkedValues)
{
	for (const auto &c : upload_checksum_cases())
		EXPECT_EQ(qv::calculate_checksum(c.bytes.data(), c.bytes.size()), c.sum);
}

TEST(UploadChecksum, IsTheSameForAnyAlignmentAndLength)
{
	// The 64 spare bytes keep the furthest range inside the buffer: offset 7 plus 4095 ends at
	// 4102 of 4160.
	auto bytes = file_bytes(4096 + 64);
	for (size_t offset = 0; offset < 8; offset++)
		for (size_t n : { 0, 1, 3, 31, 32, 33, 100, 4095 }) {
			// The copy holds the same bytes at the start of its own storage, so the expected sum
			// does not depend on the offset under test.
			std::vector<uint8_t> copy(bytes.begin() + offset,
			                          bytes.begin() + offset + n);
			EXPECT_EQ(qv::calculate_checksum(bytes.data() + offset, n),
			          qv::sim::checksum_of(copy))
			    << offset << " " << n;
		}
}

TEST_F(Upload, FiveByteFileGoesAsAnnouncementOneChunkAndTheClosingRequest)
{
	std::string path = write_file("five.bin", { 0x61, 0x62, 0x63, 0x64, 0x65 });
	StdoutCapture out;
	EXPECT_EQ(qv_update_model(path.c_str()), 0);
	auto r = received();
	ASSERT_TRUE(
	    sent_exactly(r, { { 56, uint32_t(-1), 4 }, { 56, 0, 5 }, { 56, uint32_t(-2), 4 } }));
	EXPECT_EQ(r[0].head, le32(5));
	EXPECT_EQ(r[1].head, (std::vector<uint8_t>{ 0x61, 0x62, 0x63, 0x64, 0x65 }));
	// This is 0x6463C761, lowest byte first. The first four file bytes read as 0x64636261, and the
	// fifth, 0x65, adds to the second byte: 0x62 + 0x65 = 0xC7.
	EXPECT_EQ(r[2].head, (std::vector<uint8_t>{ 0x61, 0xC7, 0x63, 0x64 }));
	EXPECT_EQ(out.text(), "ret=0, arg=0 data_size=5\nchecksum=6463c761, ret = 0\n");
}

TEST_F(Upload, ChunkBoundariesFollowTheFileSize)
{
	struct Case {
		size_t size;
		std::vector<uint32_t> chunks;
	};
	// The data ends with a chunk shorter than 0x200000 bytes, even if it is empty. So an empty
	// file sends one empty chunk, and a file of exactly 0x200000 bytes sends a full one and then
	// an empty one.
	const Case cases[] = {
		{ 0, { 0 } },
		{ 0x200000, { 0x200000, 0 } },
		{ 0x200001, { 0x200000, 1 } },
	};
	// Each size goes through a different call, so calls, types and cases are matched by index and
	// must keep the same order and length.
	int (*const calls[])(const char *) = { qv_update_firmware, qv_update_model_2,
		                               qv_update_model };
	const uint16_t types[] = { 57, 60, 56 };
	for (size_t i = 0; i < std::size(cases); i++) {
		const auto &c = cases[i];
		module->clear_received();
		auto bytes = file_bytes(c.size, uint8_t(i));
		std::string path = write_file("chunks.bin", bytes);
		StdoutCapture out;
		EXPECT_EQ(calls[i](path.c_str()), 0) << c.size;
		auto r = received();
		// Two more than the chunks, for the announcement and the closing request.
		ASSERT_EQ(r.size(), c.chunks.size() + 2);
		EXPECT_EQ(r[0].msg_type, types[i]);
		EXPECT_EQ(r[0].head, le32(c.size));
		uint32_t offset = 0;
		for (size_t k = 0; k < c.chunks.size(); k++) {
			EXPECT_EQ(r[k + 1].msg_type, types[i]);
			// The argument is the sum of the chunks before it: for 0x200001 bytes it is 0, then
			// 0x200000.
			EXPECT_EQ(r[k + 1].arg, offset);
			EXPECT_EQ(r[k + 1].size, c.chunks[k]);
			offset += c.chunks[k];
		}
		EXPECT_EQ(r.back().arg, uint32_t(-2));
		EXPECT_EQ(r.back().head, le32(qv::sim::checksum_of(bytes)));
		ASSERT_FALSE(module->uploads().empty());
		EXPECT_EQ(module->uploads().back().verdict, 0u);
	}
}

TEST_F(Upload, RefusedAnnouncementEndsTheUploadWithTheModulesCode)
{
	// The module's 7 is returned unchanged, and neither data nor a closing request follows. In the
	// log, ret=0 says the exchange worked and arg=7 is the module's refusal.
	module->add_rule({ .msg_type = 57, .request_arg = uint32_t(-1), .arg = 7 });
	std::string path = write_file("refused.bin", file_bytes(100));
	StdoutCapture out;
	EXPECT_EQ(qv_update_firmware(path.c_str()), 7);
	EXPECT_TRUE(sent_exactly(received(), { { 57, uint32_t(-1), 4 } }));
	EXPECT_EQ(out.text(), "ret=0, arg=7 data_size=100\n");
}

TEST_F(Upload, ReturnsTheModulesVerdict)
{
	// Only the closing request gets the 3, so the whole file has gone out before the verdict is
	// given.
	module->add_rule({ .msg_type = 56, .request_arg = uint32_t(-2), .arg = 3 });
	std::string path = write_file("verdict.bin", file_bytes(10));
	StdoutCapture out;
	EXPECT_EQ(qv_update_model(path.c_str()), 3);
}

TEST_F(Upload, AnswerWithoutDeadlineIsAwaited)
{
	module->add_rule({ .msg_type = 60,
	                   .request_arg = uint32_t(-2),
	                   .delay = std::chrono::milliseconds(300),
	                   .arg = 0 });
	std::string path = write_file("slow.bin", file_bytes(10));
	StdoutCapture out;
	EXPECT_EQ(qv_update_model_2(path.c_str()), 0);
}

TEST_F(Upload, FilesThatCannotBeUploadedCauseNoTraffic)
{
	std::string dir = test_temp_dir().file("upload-dir");
	ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
	// Opening a FIFO for reading normally blocks until a writer appears, and /dev/zero never ends,
	// so an upload that simply opened and read either would hang.
	std::string fifo = test_temp_dir().file("upload-fifo");
	ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
	struct Case {
		std::string path;
		std::string message;
	};
	const Case cases[] = {
		{ "/nonexistent/model.bin", "can not find file: /nonexistent/model.bin\n" },
		{ dir, "can not upload file: " + dir + "\n" },
		{ fifo, "can not upload file: " + fifo + "\n" },
		{ "/dev/zero", "can not upload file: /dev/zero\n" },
	};
	for (const auto &c : cases) {
		StdoutCapture out;
		EXPECT_EQ(qv_update_model(c.path.c_str()), -1);
		EXPECT_EQ(out.text(), c.message);
	}
	EXPECT_TRUE(received().empty());
}

TEST_F(Upload, ReportsProgressAfterTheAnnouncementAndEachChunk)
{
	// Static because the callback is a lambda without captures, passed as a plain function
	// pointer. The address of param is all that matters, to show that the pointer comes back
	// unchanged.
	static std::vector<std::pair<uint32_t, uint32_t>> calls;
	calls.clear();
	static int param;
	qv_register_upload_progress_cb(
	    [](uint32_t sent, uint32_t total, void *p) {
		    EXPECT_EQ(p, &param);
		    calls.emplace_back(sent, total);
	    },
	    &param);
	std::string path = write_file("progress.bin", file_bytes(0x200000 + 10));
	StdoutCapture out;
	EXPECT_EQ(qv_update_model(path.c_str()), 0);
	qv_register_upload_progress_cb(nullptr, nullptr);
	const uint32_t total = 0x200000 + 10;
	// The file takes two chunks, of 0x200000 and 10 bytes, which with the announcement gives three
	// reports.
	EXPECT_EQ(calls, (std::vector<std::pair<uint32_t, uint32_t>>{
	                     { 0, total }, { 0x200000, total }, { total, total } }));
}

TEST_F(Upload, ConcurrentUploadsAreSerialisedAndBothArriveIntact)
{
	// Each file needs two chunks, and different seeds give different contents, so chunks mixed
	// between the uploads would spoil a checksum.
	std::string a = write_file("a.bin", file_bytes(0x300000, 1));
	std::string b = write_file("b.bin", file_bytes(0x300000, 2));
	StdoutCapture out;
	// The start value is no success, so a result that was never stored fails the checks below.
	int ra = -9, rb = -9;
	std::thread ta([&] { ra = qv_update_model(a.c_str()); });
	std::thread tb([&] { rb = qv_update_model(b.c_str()); });
	ta.join();
	tb.join();
	EXPECT_EQ(ra, 0);
	EXPECT_EQ(rb, 0);
	auto uploads = module->uploads();
	ASSERT_EQ(uploads.size(), 2u);
	for (const auto &u : uploads)
		EXPECT_EQ(u.verdict, 0u);
}

// The file changes once the module has been told its size: the upload sends
// no byte past the announced size and ends without the closing request.
TEST_F(Upload, AFileThatChangesSizeMeanwhileFailsWithoutClosing)
{
	struct Case {
		const char *name;
		size_t size;
		off_t changed_to;
	};
	// The changes fall on both sides of the chunk limit. Growing from 0x200000 to 0x200003 puts
	// three bytes where the empty last chunk would be read, and shrinking to 0x200000 leaves a
	// full chunk with nothing after it.
	const Case cases[] = {
		{ "Grows", 10, 0x300000 },
		{ "GrowsPastAFullChunk", 0x200000, 0x200003 },
		{ "Shrinks", 0x300000, 10 },
		{ "ShrinksToAChunk", 0x300000, 0x200000 },
	};
	for (const auto &c : cases) {
		module->clear_received();
		const std::string path = write_file("changing.bin", file_bytes(c.size));
		// The file is changed while the announcement is being handled. The upload waits for that
		// answer before it sends data, so it has announced the old size and then reads the changed
		// file.
		module->set_responder([&](const qv::sim::Request &req, const qv::sim::Reply *) {
			if (req.arg == uint32_t(QV_UPLOAD_ARG_START)) {
				EXPECT_EQ(truncate(path.c_str(), c.changed_to), 0);
			}
			return std::optional<qv::sim::Reply>{};
		});
		StdoutCapture out;
		EXPECT_EQ(qv_update_model(path.c_str()), -1) << c.name;
		// The responder holds path and c by reference, so it must be gone before this round of the
		// loop ends.
		module->set_responder(nullptr);
		EXPECT_EQ(qv_last_error(), QV_E_FILE) << c.name;
		EXPECT_TRUE(out.contains(path + " changed size during the upload\n")) << c.name;
		// Answered after every packet before it has been received.
		ASSERT_EQ(qv_ping(), 0);
		auto r = received();
		ASSERT_EQ(r.back().msg_type, QV_MSG_PING);
		// The ping only marks the end of the traffic; without it, what remains is the upload
		// alone.
		r.pop_back();
		ASSERT_FALSE(r.empty());
		EXPECT_EQ(r[0].arg, uint32_t(QV_UPLOAD_ARG_START)) << c.name;
		uint64_t sent = 0;
		for (size_t k = 1; k < r.size(); k++) {
			EXPECT_NE(r[k].arg, uint32_t(QV_UPLOAD_ARG_END)) << c.name;
			sent += r[k].size;
		}
		// An upper bound and not an exact count, because a file that shrank cannot supply all the
		// announced bytes.
		EXPECT_LE(sent, c.size) << c.name;
	}
}
