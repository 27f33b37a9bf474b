#pragma once
// What sets the point-foot robot models apart. The controllers are compiled
// once and read these flags; each model's plug-in passes its own record.
namespace pointfoot {

// Form of a model's policy parameter record.
enum class CfgForm {
  Full,        // kest1a
  FullNoAccZ,  // sorlc, sorlc2: no vertical-acceleration threshold
  Reduced,     // sorla, sorlb: no dofTor, no height command, two estimation values
};

enum class SitSchedule {
  OperatorShifted,  // kest1a: shift S = 1500 c from "/cmd_vel" linear.z
  Fixed,            // sorlc, sorlc2: S = 0
  Short,            // sorla, sorlb: policy below 1200 ticks, then damping
};

struct ModelTraits {
  const char* token;  // "kest1a", namespace and directory prefix
  CfgForm form;
  SitSchedule sit;
  // Walk with contact estimation and a height command (kest1a, sorlc,
  // sorlc2); otherwise the walk is the stand-type policy with three commands.
  bool walkContact;
  // The in-air test includes the vertical-acceleration condition.
  bool inAirAccZ;
};

extern const ModelTraits kKest1a;
extern const ModelTraits kSorla;
extern const ModelTraits kSorlb;
extern const ModelTraits kSorlc;
extern const ModelTraits kSorlc2;

}  // namespace pointfoot
