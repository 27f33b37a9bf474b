#pragma once
// Middleware side of the EtherCAT master: node, drive file, joint topics,
// hand-over to the cycle, state publishing, calibration diagnostic.
#include <stdint.h>

#include <string>

struct EC_QUOR_SUBPUB_RTN {
  int robotType;
  char deviceName[32];
};

void quorSubPubBegin(EC_QUOR_SUBPUB_RTN* rtn);
void quorSubPubEnd();

// Drive file of this robot: creates it from the template when missing
// (temporary copy beside it, then linked in without replacing a file).
// Returns the path, or "" for a refused serial number.
std::string ecmPrepareDriveFile(const std::string& sn);
// Reads the drive file; 0, or a fatal message (and its diagnostic text).
int ecmLoadDriveFile(const std::string& path, std::string* logText, std::string* diagText, int* robotType,
                     std::string* deviceName);
// Robot type value of a two-letter text, 0 when refused.
int ecmRobotTypeValue(const std::string& text);
// Command records from messages; false (and counted) when dropped.
struct EcJointCmdRec;
namespace quor { namespace controller_msgs { class JointCmd; } }
bool ecmCommandFromMessage(const quor::controller_msgs::JointCmd& msg, EcJointCmdRec* rec);
uint64_t ecmDroppedCommands();
