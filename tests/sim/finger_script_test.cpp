/*
 * Scripts finger changes on a simulated sensor and checks the bytes that finger-state requests
 * then answer. The fixture plugs and opens devices 0 and 1; a test scripts events on the model,
 * polls through the open handle and compares the answers in order. Events are placed by a poll
 * number counted from the scripting call, so the order of scripting and polling matters. A test
 * that replugs a device opens it again before polling, and the replug leaves pending events in
 * place.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "sim/sim_model.h"

namespace fpsensor::sim {
namespace {

const DeviceConfig kDevice{0x1A2B, 0x0310, 0x0110, 0x0100};
// Below the range of a byte, so a refusal cannot be mistaken for an answer.
constexpr int kRefused = -1;

// Finger-state requests against the model, as the finger monitor and the capture's finger wait
// send them.
class FingerScriptTest : public ::testing::Test {
 protected:
  FingerScriptTest() {
    for (int index : {0, 1}) {
      model_.Plug(index, kDevice);
      std::uint32_t error = 0;
      handles_[index] = model_.Open((kDevicePathPrefix + std::to_string(index)).c_str(), &error);
    }
  }

  // Byte 0 of the answer, or kRefused.
  int Poll(int index = 0) {
    VendorRequest block{};
    block.direction = kDirIn;
    block.requestType = kRequestTypeVendor;
    block.request = ReqFingerState;
    block.value[0] = kFingerStateValue;
    // Filled with a value no test expects, so a request that succeeds without writing its answer
    // shows up as 238 instead of passing for 0.
    std::uint8_t answer[kFingerStateLength] = {0xEE, 0xEE, 0xEE, 0xEE};
    std::uint32_t error = 0;
    if (!model_.Control(handles_[index], IoctlVendorRequest, &block, sizeof block, answer,
                        sizeof answer, &error)) {
      return kRefused;
    }
    return answer[0];
  }
  // One entry per request, refusals included, so the list can be longer than the number of
  // answered polls.
  std::vector<int> Polls(std::size_t n, int index = 0) {
    std::vector<int> out;
    for (std::size_t i = 0; i < n; ++i) {
      out.push_back(Poll(index));
    }
    return out;
  }

  SimModel model_;
  SimHandle handles_[2] = {kInvalidSimHandle, kInvalidSimHandle};
};

TEST_F(FingerScriptTest, ScriptedPollsChangeTheAnswers) {
  struct Case {
    const char* name;
    std::function<void(SimModel&)> script;
    // The number of expected answers also sets how many polls the case makes.
    std::vector<int> answers;
  };
  const Case cases[] = {
      {"nothing scripted", [](SimModel&) {}, {0, 0, 0}},
      {"on at the third poll", [](SimModel& m) { m.FingerOnAtPoll(0, 3); }, {0, 0, 1, 1, 1}},
      {"on at once", [](SimModel& m) { m.FingerOnAtPoll(0, 0); }, {1, 1}},
      {"on, then off",
       [](SimModel& m) {
         m.FingerOnAtPoll(0, 2);
         m.FingerOffAtPoll(0, 4);
       },
       {0, 1, 1, 0, 0}},
      {"scripted out of order",
       [](SimModel& m) {
         m.FingerOffAtPoll(0, 4);
         m.FingerOnAtPoll(0, 2);
       },
       {0, 1, 1, 0, 0}},
      {"the same poll: the later event wins",
       [](SimModel& m) {
         // Both act at poll 2, the off after the on, so no answer shows the finger.
         m.FingerOnAtPoll(0, 2);
         m.FingerOffAtPoll(0, 2);
       },
       {0, 0, 0}},
      {"lifted while on",
       [](SimModel& m) {
         m.SetFinger(0, true);
         m.FingerOffAtPoll(0, 2);
       },
       {1, 0, 0}},
      {"toggles from off",
       [](SimModel& m) {
         // Each number flips the state at that poll: on at 1, off at 3, on again at 4. Polls 2 and
         // 5 repeat the state before them.
         m.ScriptFinger(0, {1, 3, 4});
       },
       {1, 1, 0, 1, 1}},
      {"toggles from on",
       [](SimModel& m) {
         m.SetFinger(0, true);
         m.ScriptFinger(0, {2, 3});
       },
       {1, 0, 1, 1}},
      {"another device's script", [](SimModel& m) { m.FingerOnAtPoll(1, 1); }, {0, 0}},
      {"cleared before it acts",
       [](SimModel& m) {
         m.FingerOnAtPoll(0, 2);
         m.FingerOnAtPoll(1, 1);
         m.ClearFingerScript(0);
       },
       {0, 0, 0}},
  };
  for (const Case& c : cases) {
    // Plugging resets the finger byte an earlier case may have left on, but not the script, so the
    // scripts of both devices are cleared separately.
    model_.Plug(0, kDevice);
    model_.ClearFingerScript(0);
    model_.ClearFingerScript(1);
    std::uint32_t error = 0;
    handles_[0] = model_.Open((std::string(kDevicePathPrefix) + "0").c_str(), &error);
    c.script(model_);
    EXPECT_EQ(Polls(c.answers.size()), c.answers) << c.name;
  }
}

TEST_F(FingerScriptTest, PollsCountFromTheScriptingCall) {
  EXPECT_EQ(Polls(3), (std::vector<int>{0, 0, 0}));
  EXPECT_EQ(model_.FingerPolls(0), 3u);
  // Poll 1 is the next poll, here the fourth in all. The total is not restarted by scripting and
  // goes on to 5.
  model_.FingerOnAtPoll(0, 1);
  EXPECT_EQ(Polls(2), (std::vector<int>{1, 1}));
  EXPECT_EQ(model_.FingerPolls(0), 5u);
  EXPECT_EQ(model_.FingerPolls(1), 0u);
}

TEST_F(FingerScriptTest, OnlyAnsweredPollsCount) {
  model_.RefuseNth(0, SimKind::kVendor, ReqFingerState, 1);
  model_.FingerOnAtPoll(0, 2);
  // The refused request is not answered and does not count.
  EXPECT_EQ(Polls(4), (std::vector<int>{kRefused, 0, 1, 1}));
  // Four requests less the refused one.
  EXPECT_EQ(model_.FingerPolls(0), 3u);
}

TEST_F(FingerScriptTest, DevicesKeepTheirOwnCounts) {
  model_.FingerOnAtPoll(0, 2);
  model_.FingerOnAtPoll(1, 1);
  EXPECT_EQ(Poll(1), 1);
  // Device 1's poll has not moved device 0 on: this is still its first poll, one before its event.
  EXPECT_EQ(Poll(0), 0);
  EXPECT_EQ(Poll(0), 1);
}

TEST_F(FingerScriptTest, ReplugLiftsTheFingerButKeepsTheScript) {
  model_.SetFinger(0, true);
  model_.FingerOffAtPoll(0, 2);
  model_.FingerOnAtPoll(0, 3);
  EXPECT_EQ(Poll(), 1);
  // One poll is already counted, and the count survives the replug: the next polls are 2, where
  // the off event acts, and 3, where the on event acts. A restarted count would give 0, 0, 1
  // below.
  model_.Plug(0, kDevice);
  std::uint32_t error = 0;
  handles_[0] = model_.Open((std::string(kDevicePathPrefix) + "0").c_str(), &error);
  EXPECT_EQ(model_.State(0).fingerByte, 0);
  EXPECT_EQ(Polls(3), (std::vector<int>{0, 1, 1}));
}

TEST_F(FingerScriptTest, FullTableSaysSo) {
  for (std::size_t i = 0; i < SimModel::kMaxFingerEvents; ++i) {
    model_.FingerOnAtPoll(0, static_cast<std::uint32_t>(i + 1));
  }
  EXPECT_FALSE(model_.FaultsOverflowed());
  // One event more than the table holds.
  model_.FingerOffAtPoll(0, 100);
  EXPECT_TRUE(model_.FaultsOverflowed());
  // Acting frees places again.
  EXPECT_EQ(Poll(), 1);
  model_.ClearFaults();
  // The poll above used up the on event for poll 1, so this off event finds a place. Its poll 1 is
  // again the next one.
  model_.FingerOffAtPoll(0, 1);
  EXPECT_FALSE(model_.FaultsOverflowed());
  EXPECT_EQ(Poll(), 0);
}

}  // namespace
}  // namespace fpsensor::sim
