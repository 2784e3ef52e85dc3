/*
 * Connects the library to an in-process module for each test and compares what the module received
 * with what a command should send. The module exists before the library gets the link and starts
 * its reader, and is destroyed only after the library has disconnected. Commands run in between,
 * and their packets collect in the module's record, which the helpers wait on and check.
 */
#include "device_fixture.h"

namespace qv::test {

namespace {
int link_open()
{
	return 0;
}
int link_close()
{
	return 0;
}
} // namespace

void Device::SetUp()
{
	module = std::make_unique<sim::Module>(link.module());
	seam = { link_open, link_close, link.host() };
	set_link(&seam);
	StdoutCapture quiet;
	ASSERT_EQ(qv_init(), 0);
	// Waits for the reader's start line while this capture is active, so that it cannot turn up in
	// a test's own capture.
	ASSERT_TRUE(quiet.wait_for("spp read thread run...\n"));
}

void Device::TearDown()
{
	StdoutCapture quiet;
	qv_uninit();
	set_link(nullptr);
	module.reset();
}

std::string without_read_failures(const std::string &text)
{
	return without_reports(text, "read data failed! ");
}

bool Device::wait_packets(size_t n) const
{
	return module->wait_received([n](const sim::Record &r) { return r.size() >= n; });
}

testing::AssertionResult sent_exactly(const sim::Record &record, std::initializer_list<Wire> wire)
{
	if (record.size() != wire.size())
		return testing::AssertionFailure()
		       << record.size() << " packets on the wire, expected " << wire.size();
	size_t i = 0;
	for (const Wire &w : wire) {
		const sim::Received &r = record[i];
		if (r.kind != SPP_KIND_REQ || r.msg_type != w.msg_type || r.arg != w.arg ||
		    r.size != w.size)
			return testing::AssertionFailure()
			       << "packet " << i << ": kind " << int(r.kind) << " type "
			       << r.msg_type << " arg " << int32_t(r.arg) << " size " << r.size
			       << ", expected type " << w.msg_type << " arg " << int32_t(w.arg)
			       << " size " << w.size;
		i++;
	}
	return testing::AssertionSuccess();
}

} // namespace qv::test
