// SPDX-License-Identifier: MIT
// tqsim_add_gtest with SCENARIO and LABELS: the case runs under a
// simulator started with sim/scenarios/several.scn, in a private run.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <string>

#include "tqsim_control.h"

namespace {

TEST(Glue, CaseRunsUnderTheScenarioGivenInCMake) {
    ASSERT_TRUE(tqsim::Control::Available());
    std::set<std::string> names;
    DIR* d = opendir("/sys/class/scsi_generic");
    ASSERT_NE(d, nullptr);
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] != '.') names.insert(e->d_name);
    }
    closedir(d);
    EXPECT_EQ(names, (std::set<std::string>{"sg0", "sg1", "sg2", "sg4"}));
    tqsim::Control sim;
    EXPECT_FALSE(sim.State(2).supported);
    EXPECT_TRUE(sim.State(4).supported);
}

// Two cases of one binary do not share a run: what one leaves behind, the
// other does not see, whichever runs first.
TEST(Glue, CasesDoNotShareTheirRun) {
    struct stat st;
    EXPECT_NE(stat("/tmp/DrvLog/left-behind", &st), 0);
    FILE* f = fopen("/tmp/DrvLog/left-behind", "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    tqsim::Control sim;
    sim.AddFault("sg0 errno=EIO name=left-behind");
    EXPECT_TRUE(sim.Log().empty());
}

TEST(Glue, CasesDoNotShareTheirRunEither) {
    struct stat st;
    EXPECT_NE(stat("/tmp/DrvLog/left-behind", &st), 0);
    FILE* f = fopen("/tmp/DrvLog/left-behind", "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    tqsim::Control sim;
    EXPECT_THROW(sim.EnableFault("left-behind", true), std::runtime_error);
}

}  // namespace
