// The real device API connected in-process to the module stand-in over a
// socket link, through the library's link seam.
#pragma once

#include "capture.h"
#include "module.h"
#include "qv.h"
#include "qv_api_internal.h"
#include "socket_link.h"
#include "spp_wire.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace qv::test {

class Device : public testing::Test
{
protected:
	void SetUp() override;
	void TearDown() override;

	// The requests the module received, one per packet.
	sim::Record received() const { return module->received(); }
	// Waits for the module to have received n packets in all.
	bool wait_packets(size_t n) const;

	sim::SocketLink link;
	std::unique_ptr<sim::Module> module;
	Link seam{};
};

// The packet a command is expected to put on the wire.
struct Wire {
	uint16_t msg_type;
	uint32_t arg;
	uint32_t size;
};
// The text without the reader's reports of failed reads, which interleave
// with a command's own messages once the link has failed.
std::string without_read_failures(const std::string &text);

testing::AssertionResult sent_exactly(const sim::Record &record, std::initializer_list<Wire> wire);

} // namespace qv::test
