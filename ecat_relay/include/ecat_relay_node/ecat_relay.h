#pragma once
// Process-wide state and the modules of the EtherCAT bridge node. The code
// is procedural: free functions over global records shared by the main
// (supervision) thread, the 2 kHz sender, the receiver and the two state
// publishers. Flags and counters are atomics; the board records and the
// joint command/state records are handed over under short locks (see
// ecat_relay_node.cpp).
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <controller_msgs/JointCmd.h>
#include <controller_msgs/JointState.h>

#include "ecat_relay/include/ecat_relay_node/ethercat_transport.h"
#include "ecat_relay/include/ecat_relay_node/records.h"

namespace quor {
class Publisher;
}
namespace robotkit {
class StopWatch;
}

// ---- process flags (supervision) -------------------------------------------
extern std::atomic<bool> quorRunning;
extern std::atomic<bool> ecExited;
extern std::atomic<bool> atomic_comm_initialized;
extern std::atomic<bool> atomic_motor_initialized;
extern std::atomic<uint8_t> atomic_boot_mode;
extern std::atomic<bool> atomic_acyclic_on;
extern std::atomic<uint8_t> atomic_calibration_done;
extern std::atomic<bool> atomic_motion_sync;
extern std::atomic<int8_t> atomic_calibration_initialized;
extern std::atomic<bool> myAppWorkPdRunning;
extern std::atomic<bool> myAppWorkChecking;
extern std::atomic<bool> myAppSetRobotSN;
extern std::atomic<uint32_t> udp_live_signal;
// Monotonic nanoseconds of the last fresh board state and of the last packet
// the sender wrote: named in the log when the live signal is missing.
extern std::atomic<int64_t> udp_last_state_ns;
extern std::atomic<int64_t> udp_last_send_ns;
extern std::atomic<int64_t> udp_last_read_ns;  // any datagram read
extern std::atomic<int32_t> joint_cmd_live_signal;
extern std::atomic<uint64_t> non_finite_cmd_drops;   // joint commands dropped for a non-finite value
extern std::atomic<bool> calibration_heard;          // a "calibration" diagnostic arrived
// Held while the "calibration" code and calibration_heard change, so that the
// start-up read's reset of the code cannot erase one that arrives meanwhile.
extern std::mutex g_calibration_code_mutex;
extern std::atomic<bool> atomic_kest_on;
extern std::atomic<uint16_t> send_timesout;

// ---- robot description (drive parameter file) ------------------------------
extern std::atomic<int32_t> ROBOT_TYPE;
extern int32_t MOTOR_NUM;
extern std::string robot_sn_;
extern std::string ROBOT_TYPE_NAME;
extern std::string DEVICE_NAME;
extern int ENCODER_BIT;
extern int ENCODER_TYPE;
extern std::vector<int> MOTOR_ENABLE, MOTOR_ORDER, MOTOR_DIR, CURRENT_LIMIT;
extern std::vector<float> GEAR_RATIO, TAU_CURRENT_RATIO, QVEL_ALPHA;
extern std::vector<int> KEST_CURRENT_LIMIT, KEST_MOTOR_DIR, KEST_MOTOR_ORDER, KEST_MOTOR_ENABLE;
extern std::vector<float> KEST_GEAR_RATIO, KEST_TAU_CURRENT_RATIO, KEST_QVEL_ALPHA;
// Joint zero and compensation. Replaced element-wise under g_joint_mutex
// (the sender snapshots them once per cycle).
extern std::vector<double> joint_offset_, joint_limit_;
extern std::vector<int> joint_offset_compensation_;
extern std::vector<int> PI_DONE, PI_DONE_ECHO;
extern std::mutex g_joint_mutex;

// ---- joint topic records ----------------------------------------------------
extern quor::controller_msgs::JointCmd atomic_robot_cmd_;
extern quor::controller_msgs::JointCmd atomic_calibration_cmd_;
extern quor::controller_msgs::JointState atomic_robot_state_lowspeed_;
extern quor::controller_msgs::JointState atomic_robot_state_raw_;
extern std::atomic<uint8_t> atomic_robotcmd_on_;
extern std::atomic<uint8_t> atomic_calibrationcmd_on_;
// One ready flag per publisher thread, so every state reaches both topics.
extern std::atomic<uint8_t> atomic_robotstate_on_;
extern std::atomic<uint8_t> atomic_robotstate_raw_on_;
// Rises after the mapping raised the state flags (and at exit): the
// publisher threads sleep on it instead of polling the flags.
class StateEvent {
 public:
  uint32_t current() const { return count_.load(); }
  // Wakes the sleepers; a system call only when one sleeps.
  void post();
  // Returns once the count is no longer `seen`, or after `timeout_ms`.
  void wait(uint32_t seen, int timeout_ms);

 private:
  std::atomic<uint32_t> count_{0};
  std::atomic<int> sleepers_{0};
};
extern StateEvent g_state_event;
extern std::mutex g_cmd_mutex;    // both command records
extern std::mutex g_state_mutex;  // both state records
extern std::shared_ptr<quor::Publisher> task_state_pub_;

// ---- board records ------------------------------------------------------------
extern UDP_ROBOT_JOINTCMD UdpJointCommandMsg[ecat_relay::kRecords];
extern UDP_ROBOT_JOINTSTATE UdpJointStateMsg[ecat_relay::kRecords];
extern uint8_t UdpNetworkScanRespMsg[9];
extern std::atomic<uint32_t> ecat_relay_node_version[10];
extern std::mutex g_udp_cmd_mutex;    // UdpJointCommandMsg
extern std::mutex g_udp_state_mutex;  // UdpJointStateMsg and the kept file packets
// A consistent copy of the 8 state records of one packet.
void snapshotState(UDP_ROBOT_JOINTSTATE* out);

namespace ecat_relay {
extern std::atomic<uint8_t> exception_state;
extern std::atomic<bool> isCommError;
extern std::atomic<bool> emergency_stop;
struct RobotDiagnosis {
  std::atomic<uint8_t> flags{0};  // bit 0 error, bit 1 warning, bit 2 reported
  std::atomic<int32_t> code{0};
};
extern RobotDiagnosis g_RobotDiagnosis[32];

// The bridge's own emergency stop (created with the joint topics, lives for
// the process); null before.
robotkit::StopWatch* stopWatch();

// Link settings: ECAT_RELAY_LOCAL_ADDR (default 10.192.2.2) and
// ECAT_RELAY_BOARD_ADDR (default 10.192.2.3).
std::string localAddress();
std::string boardAddress();
}  // namespace ecat_relay

// ---- error codes (ecat_relay_codec.cpp) ---------------------------------------
const char* ecat_relay_error_text(int code);
int ecat_relay_error_escape(int bits, int kind);

// ---- peak-torque filter ---------------------------------------------------------
struct ECAT_RELAY_FILTER_Typedef {
  uint32_t window;
  uint32_t decimation;
  uint32_t position;
  uint32_t counter;
  float samples[8192];
  float mean;
};
extern ECAT_RELAY_FILTER_Typedef FilterPeakTorque[8];
extern std::mutex g_filter_mutex;
void ecat_relay_filter_init(ECAT_RELAY_FILTER_Typedef* f, uint32_t window, uint32_t decimation);
void ecat_relay_filter_sample(ECAT_RELAY_FILTER_Typedef* f, float x);
float ecat_relay_filter(ECAT_RELAY_FILTER_Typedef* f);

// ---- loaders and endpoints (ecat_relay_params.cpp) -----------------------------
int LoadKestMasterParam();
int LoadSORLMasterParam();
int LoadJointParam();
int checkRobotSN(int type);
int setRobotSN(int type);
// Robot type code of a sorl robot_type text, 0 for an unknown one.
int sorlRobotType(const std::string& name);
// Motor index -> 10-entry kest list index, -1 when the foot type has no such motor.
int kestEntryOf(int robot_type, int motor);
// Lists brought to n entries (cut or zero-padded).
void fitCmd(quor::controller_msgs::JointCmd& cmd, size_t n);
// Whether a command can be applied to n motors.
bool cmdUsable(const quor::controller_msgs::JointCmd& cmd, int n);
// Ends the process as the bridge's fatal faults do: ERROR log, level-2
// "ethercat" diagnostic, 1 s, abort.
[[noreturn]] void ecat_relay_fatal(int code, const std::string& log_text, const std::string& diag_text);
// Runs a program without a shell; its exit status, or -1 when it could not run.
int runCommand(const std::vector<std::string>& argv);

// ---- mapping (ecat_relay_mapping.cpp) ---------------------------------------------
void ecat_relay_work_pd(UDP_ROBOT_JOINTSTATE* state, UDP_ROBOT_JOINTCMD* cmd);
bool ecat_relay_diagnosis_pd(const UDP_ROBOT_JOINTSTATE* state);

// ---- link threads (ecat_relay_link.cpp) --------------------------------------------
void ecat_relay_sender_thread(ecat_relay::EthercatTransport* link);
void ecat_relay_receiver_thread(ecat_relay::EthercatTransport* link);
// Dispatch of one board datagram (the receiver's work after the start-up discard).
void ecat_relay_dispatch(const uint8_t* buf, int len);
extern std::atomic<int> g_link_threads;  // sender/receiver still running
extern std::atomic<bool> g_sender_active;  // the sender has not finished its stop packets
void startStatePublishers();
extern std::atomic<int> g_publisher_threads;

// ---- drive parameter channel (ecat_relay_addition.cpp) ---------------------------
void EcZelkPdParmsInit();
void EcZelkPdParmsSequence(uint8_t* request, const uint8_t* echo, int slot, int motor);
void EcZelkPdParmsClearCommand(uint8_t* request, const uint8_t* echo);
void EcZelkPdParmsShowAll(int count, bool force);
// Motors named in the version texts (6 point foot, 8 wheel/sole foot, 0 others)
// and their "Left ABAD:1.2.3; ..." text.
int motorVersionCount();
std::string motorVersionText();
extern std::atomic<bool> print_parms_switch;
extern uint16_t rs485Statistics[64][4];

// ---- calibration (ecat_relay_calib.cpp) -------------------------------------------
int ecat_relay_calibration();
// Robot command callbacks: reports joints that hold until a calibration.
void ecat_relay_report_hold();
int ecat_relay_calib_read(UDP_ROBOT_JOINTCMD* cmd, const UDP_ROBOT_JOINTSTATE* state, uint16_t* ratio,
                          int32_t* offset, uint16_t* comp, int record, uint8_t* step);
int ecat_relay_calib_save(UDP_ROBOT_JOINTCMD* cmd, const UDP_ROBOT_JOINTSTATE* state, uint16_t ratio,
                          int32_t offset, uint16_t comp, int record, uint8_t* step);
void ecat_relay_calib_remote_clear(UDP_ROBOT_JOINTCMD* cmd, int count);
extern std::atomic<uint8_t> calib_state;

// ---- firmware upgrade (ecat_relay_ota.cpp) ---------------------------------------
void ecat_relay_ota_init();
uint8_t ecat_relay_ota_status();
int32_t ecat_relay_ota_get_flag(int index);
void ecat_relay_ota_set_flag(int index, int32_t value);
int32_t ecat_relay_ota_getFileSize(int selector);
int ecat_relay_ota_makeFileCommand(const uint8_t* data, int len, uint16_t number, uint8_t* packet);
int find_files_with_string(const std::string& folder, const std::string& pattern, std::string& result);
// One transfer step on the sender thread.
void ecat_relay_ota_step(ecat_relay::EthercatTransport* link);
extern std::atomic<uint8_t> atomic_ota_event;
extern std::atomic<uint8_t> atomic_ota_destination;
extern std::atomic<uint8_t> ota_ctrl;
// Kept board packets of the transfer.
extern uint8_t UdpFileRequestMsg[ecat_relay::kBoardFileRequestSize];
extern uint8_t UdpFileStateRespMsg[ecat_relay::kBoardFileStateSize];
// The image folder: quor::path::etc() + "/mcu".
std::string ecat_relay_ota_folder();

// ---- start-up and supervision (ecat_relay_node.cpp) ------------------------------
int ecat_relay_main();
void quorSubPubBegin();
void quorSubPubEnd();
int ping();
// Pins the calling thread to CPU 0, or, in a process kept off it (taskset, a
// cpuset), to the first CPU it may use: the bridge's threads share one CPU
// either way, so handing a state from one to another wakes no other CPU.
bool ecat_relay_pin();
bool has_ip_address(const std::string& name);
// has_ip_address's answer without enumerating the addresses every cycle:
// they are enumerated again only after the kernel announced an address
// change (or when the announcements cannot be had).
class AddressWatch {
 public:
  AddressWatch() = default;
  AddressWatch(const AddressWatch&) = delete;
  AddressWatch& operator=(const AddressWatch&) = delete;
  ~AddressWatch();
  bool present();

 private:
  int fd_ = -1;
  bool opened_ = false;
  bool known_ = false;  // present_ holds an enumeration taken after the last change
  bool present_ = true;
};
int ecat_relay_check_link();
void publishTaskState(int state, const std::string& text);
