// Power-on sequence: one step per bus cycle, from fault reset to operation
// enabled, group by group; power-off handling after damping.
#include "ethercat/src/ecm_motion.h"

namespace {
uint8_t groupCounter = 0;
uint8_t groupCount = 0;
bool groupCountSet = false;

bool enabled(const ec_power_seq* s, int slot) { return !s->motorEnable || s->motorEnable[slot] != 0; }

int set(ec_power_seq* s, int slot, POWER_SEQ_COMMAND c) { return s->setPowerCommand ? s->setPowerCommand(slot, c) : 0; }

void powerOffAll(ec_power_seq* s) {
  for (int i = 0; i < s->motorNum; ++i) set(s, i, PS_POWER_OFF);
}

void fail(ec_power_seq* s, uint8_t bits) {
  s->errorBits = bits;
  s->start = 0;
  s->state = 0;
}
}  // namespace

void EcPowerSequenceResetGroups() {
  groupCounter = 0;
  groupCount = 0;
  groupCountSet = false;
}

void EcPowerSequenceTaskInit(ec_power_seq* s) {
  if (!s) return;
  s->start = 0;
  s->powerOffRequest = 0;
  s->done = 0;
  s->errorBits = 0;
  s->errorCode = 0;
  s->state = 0;
  s->resetWait = s->readyWait = s->switchOnWait = s->groupWait = s->finalWait = 0;
  s->resetWaitLimit = 200;
  s->readyWaitLimit = 200;
  s->switchOnWaitLimit = 400;
  s->groupPeriod = 600;
  s->finalWaitLimit = 200;
}

int EcPowerSequenceTask(void* arg) {
  ec_power_seq* s = static_cast<ec_power_seq*>(arg);
  if (!s || s->state > 10 || s->state < 0) return 0;
  switch (s->state) {
    case 0:
      if (s->start) s->state = 1;
      else if (s->powerOffRequest) s->state = 10;
      break;
    case 1:
      for (int i = 0; i < s->motorNum; ++i)
        if (enabled(s, i)) set(s, i, PS_RESET_FAULT);
      s->state = 2;
      break;
    case 2:
      if (++s->resetWait < s->resetWaitLimit) break;
      for (int i = 0; i < s->motorNum; ++i)
        if (enabled(s, i)) set(s, i, PS_SHUTDOWN);
      s->resetWait = 0;
      s->state = 3;
      break;
    case 3: {
      if (++s->readyWait < s->readyWaitLimit) break;
      for (int i = 0; i < s->motorNum; ++i) {
        if (!enabled(s, i)) continue;
        const int r = set(s, i, PS_READY_CHECK);
        if (r != 0) {
          s->errorCode = uint32_t(r);
          if (s->pushError) s->pushError(i, r);
          s->resetWait = 0;
          s->readyWait = 0;
          fail(s, 3);
          return 0;
        }
      }
      s->readyWait = 0;
      s->state = 5;
      break;
    }
    case 5:
      for (int i = 0; i < s->motorNum; ++i)
        if (enabled(s, i)) set(s, i, PS_SWITCH_ON);
      s->state = 6;
      break;
    case 6: {
      if (++s->switchOnWait < s->switchOnWaitLimit) break;
      for (int i = 0; i < s->motorNum; ++i) {
        if (!enabled(s, i)) continue;
        if (set(s, i, PS_SWITCHED_ON_CHECK) != 1) {
          int c = set(s, i, PS_FAULT_QUERY);
          if (c == 0) c = 0xF007;
          s->errorCode = uint32_t(c);
          if (s->pushError) s->pushError(i, c);
          powerOffAll(s);
          s->switchOnWait = 0;
          fail(s, 6);
          return 0;
        }
      }
      s->switchOnWait = 0;
      s->state = 7;
      break;
    }
    case 7: {
      if (!groupCountSet) {
        groupCount = s->groupSize > 0 ? uint8_t((s->motorNum + s->groupSize - 1) / s->groupSize) : 0;
        groupCountSet = true;
      }
      ++s->groupWait;
      if (s->groupPeriod && s->groupWait % s->groupPeriod == 0 && groupCounter < groupCount) {
        const int g = groupCounter;
        for (int i = g * s->groupSize; i < (g + 1) * s->groupSize && i < s->motorNum; ++i)
          if (enabled(s, i)) set(s, i, PS_ENABLE_OP);
        ++groupCounter;
      }
      if (groupCounter >= groupCount) {
        s->groupWait = 0;
        s->state = 8;
      }
      break;
    }
    case 8: {
      if (++s->finalWait < s->finalWaitLimit) break;
      s->finalWait = 0;
      int sum = 0;
      int results[ECM_MAX_SLOTS] = {};
      for (int i = 0; i < s->motorNum && i < ECM_MAX_SLOTS; ++i) {
        if (!enabled(s, i)) {
          ++sum;
          results[i] = 1;
          continue;
        }
        results[i] = set(s, i, PS_OP_ENABLED_CHECK);
        sum += results[i];
      }
      if (sum == s->motorNum) {
        s->state = 9;
        break;
      }
      for (int i = 0; i < s->motorNum && i < ECM_MAX_SLOTS; ++i) {
        if (!enabled(s, i) || results[i] == 1) continue;
        // Reported through pushError: the real-time thread never logs.
        int c = set(s, i, PS_FAULT_QUERY);
        if (c == 0) c = 0xF002;
        s->errorCode = uint32_t(c);
        if (s->pushError) s->pushError(i, c);
      }
      powerOffAll(s);
      fail(s, 8);
      break;
    }
    case 9:
      s->done = 1;
      s->errorBits = 0;
      s->start = 0;
      s->state = 0;
      break;
    case 10:
      s->done = 0;
      for (int i = 0; i < s->motorNum; ++i)
        if (enabled(s, i)) set(s, i, PS_POWER_OFF);
      break;
    default:
      break;
  }
  return 0;
}
