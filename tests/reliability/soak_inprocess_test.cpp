// The soak through the in-process link: the library's full request and
// indication paths at full speed, under every sanitizer.
#include "device_fixture.h"
#include "resources.h"
#include "soak.h"

using namespace qv::test;

TEST_F(Device, SoakOfMixedRequestsDuringAVideoFloodLosesNothingAndLeaksNothing)
{
	SoakPlan plan;
	plan.requests = count_from_env("QV_SOAK_REQUESTS", QV_SOAK_REQUESTS_DEFAULT);
	soak(*module, plan);
}
