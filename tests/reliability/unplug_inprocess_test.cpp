// Unplugging at every stage, through the in-process link: the link fails
// both ways with a transport error, as an unplugged device does.
#include "device_fixture.h"
#include "unplug_stages.h"

#include <cerrno>

using namespace qv::test;

namespace {

constexpr int kGone = -ENODEV;

class UnplugInProcess : public Device,
                        public UnplugRig,
                        public testing::WithParamInterface<StageCase>
{
protected:
	qv::sim::Module &stand_in() override { return *module; }
	void pull_the_plug() override
	{
		module->vanish();
		link.cut(kGone);
	}
	int lost_code() const override { return kGone; }
	int uninit_after_loss() const override { return 0; } // the link's close has nothing to fail
};

} // namespace

TEST_P(UnplugInProcess, CommandsFailAtOnceNothingHangsAndTheLibraryStaysQuiet)
{
	unplug_during(*this, GetParam().stage);
}

INSTANTIATE_TEST_SUITE_P(Stages, UnplugInProcess, testing::ValuesIn(kStages),
                         [](const auto &info) { return std::string(info.param.name); });
