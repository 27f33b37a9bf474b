#pragma once
// EtherCAT bus layer: raw-socket (or in-memory) master with the global-context
// names the master process calls. One bus per process.
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

typedef uint8_t boolean;
typedef int8_t int8;
typedef int16_t int16;
typedef int32_t int32;
typedef int64_t int64;
typedef uint8_t uint8;
typedef uint16_t uint16;
typedef uint32_t uint32;
typedef uint64_t uint64;
#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

#define EC_MAXSLAVE 64
#define EC_MAXGROUP 2
#define EC_MAXNAME 40
#define EC_MAXSM 8
#define EC_MAXFMMU 4
#define EC_MAXMBX 1486
#define EC_NOFRAME (-1)
#define EC_TIMEOUTRET 2000
#define EC_TIMEOUTSTATE 2000000
#define EC_TIMEOUTRXM 700000

enum ec_state {
  EC_STATE_NONE = 0x00,
  EC_STATE_INIT = 0x01,
  EC_STATE_PRE_OP = 0x02,
  EC_STATE_BOOT = 0x03,
  EC_STATE_SAFE_OP = 0x04,
  EC_STATE_OPERATIONAL = 0x08,
  EC_STATE_ACK = 0x10,
  EC_STATE_ERROR = 0x10
};

enum ec_err_type {
  EC_ERR_TYPE_SDO_ERROR = 0,
  EC_ERR_TYPE_EMERGENCY = 1,
  EC_ERR_TYPE_PACKET_ERROR = 3,
  EC_ERR_TYPE_SDOINFO_ERROR = 4,
  EC_ERR_TYPE_FOE_ERROR = 5,
  EC_ERR_TYPE_MBX_ERROR = 8
};

enum ec_link_state { EC_LINK_UP = 0, EC_LINK_DOWN = 1, EC_LINK_FAILED = 2 };

struct ec_timet {
  uint32 sec;
  uint32 usec;
};

struct ec_smt {
  uint16 StartAddr;
  uint16 SMlength;
  uint32 SMflags;
};

struct ec_fmmut {
  uint32 LogStart;
  uint16 LogLength;
  uint8 LogStartbit;
  uint8 LogEndbit;
  uint16 PhysStart;
  uint8 PhysStartBit;
  uint8 FMMUtype;
  uint8 FMMUactive;
};

struct ec_errort {
  ec_timet Time;
  boolean Signal;
  uint16 Slave;
  uint16 Index;
  uint8 SubIdx;
  int Etype;
  union {
    int32 AbortCode;
    struct {
      uint16 ErrorCode;
      uint8 ErrorReg;
      uint8 b1;
      uint16 w1;
      uint16 w2;
    };
  };
};

// Slave table entry; entry 0 describes the whole bus.
struct ec_slavet {
  uint16 state;
  uint16 ALstatuscode;
  uint16 configadr;
  uint16 aliasadr;
  uint32 eep_man;
  uint32 eep_id;
  uint32 eep_rev;
  uint32 eep_ser;
  uint16 Itype;
  uint16 Dtype;
  uint16 Obits;
  uint32 Obytes;
  uint8* outputs;
  uint8 Ostartbit;
  uint16 Ibits;
  uint32 Ibytes;
  uint8* inputs;
  uint8 Istartbit;
  ec_smt SM[EC_MAXSM];
  uint8 SMtype[EC_MAXSM];
  ec_fmmut FMMU[EC_MAXFMMU];
  uint16 mbx_l;
  uint16 mbx_wo;
  uint16 mbx_rl;
  uint16 mbx_ro;
  uint16 mbx_proto;
  uint8 mbx_cnt;
  boolean hasdc;
  uint8 ptype;
  uint8 topology;
  uint8 activeports;
  uint8 consumedports;
  uint16 parent;
  uint8 parentport;
  uint8 entryport;
  int32 DCrtA, DCrtB, DCrtC, DCrtD;
  int32 pdelay;
  uint16 DCnext;
  uint16 DCprevious;
  int32 DCcycle;
  int32 DCshift;
  uint8 DCactive;
  uint16 SIIindex;
  uint8 CoEdetails;
  uint8 FoEdetails;
  uint8 EoEdetails;
  uint8 SoEdetails;
  int16 Ebuscurrent;
  uint8 blockLRW;
  uint8 group;
  boolean islost;
  int (*PO2SOconfig)(uint16 slave);
  uint32 logstart;  // logical address of this slave's process data
  char name[EC_MAXNAME + 1];
};

struct ec_groupt {
  uint32 logstartaddr;
  uint32 Obytes;
  uint8* outputs;
  uint32 Ibytes;
  uint8* inputs;
  boolean hasdc;
  uint16 DCnext;
  int16 Ebuscurrent;
  uint8 blockLRW;
  uint16 nsegments;
  uint16 outputsWKC;
  uint16 inputsWKC;
  boolean docheckstate;
  uint32 logsize;  // length of the overlapped logical image on the wire
};

extern ec_slavet ec_slave[EC_MAXSLAVE];
extern int ec_slavecount;
extern ec_groupt ec_group[EC_MAXGROUP];
extern int64 ec_DCtime;
extern std::atomic<boolean> EcatError;

// Bus life.
int ec_init(const char* ifname);
void ec_close(void);
int ec_config_init(uint8 usetable);
int ec_config_overlap_map(void* pIOmap);
// Same, refusing an image that needs more than `size` bytes (returns 0).
int ec_config_overlap_map_size(void* pIOmap, size_t size);
boolean ec_configdc(void);
void ec_dcsync0(uint16 slave, boolean act, uint32 CyclTime, int32 CyclShift);
void ec_dcsync01(uint16 slave, boolean act, uint32 CyclTime0, uint32 CyclTime1, int32 CyclShift);

// States.
int ec_readstate(void);
int ec_writestate(uint16 slave);
uint16 ec_statecheck(uint16 slave, uint16 reqstate, int timeout);
int ec_reconfig_slave(uint16 slave, int timeout);
int ec_recover_slave(uint16 slave, int timeout);

// SII.
int16 ec_siifind(uint16 slave, uint16 cat);
uint8 ec_siigetbyte(uint16 slave, uint16 address);

// Mailbox.
int ec_SDOread(uint16 slave, uint16 index, uint8 subindex, boolean CA, int* psize, void* p, int timeout);
int ec_SDOwrite(uint16 slave, uint16 index, uint8 subindex, boolean CA, int psize, const void* p, int timeout);

// Registers by configured address.
int ec_FPRD(uint16 ADP, uint16 ADO, uint16 length, void* data, int timeout);
int ec_FPWR(uint16 ADP, uint16 ADO, uint16 length, const void* data, int timeout);
int ec_APRD(uint16 ADP, uint16 ADO, uint16 length, void* data, int timeout);
int ec_APWR(uint16 ADP, uint16 ADO, uint16 length, const void* data, int timeout);
int ec_BRD(uint16 ADP, uint16 ADO, uint16 length, void* data, int timeout);
int ec_BWR(uint16 ADP, uint16 ADO, uint16 length, const void* data, int timeout);

// Process data (real-time thread only).
int ec_send_overlap_processdata(void);
int ec_send_processdata(void);
// time-out in µs; 0 never blocks. Work counter of the process-data datagram,
// or -1; *frameIndex gets the index of the frame read.
int ec_receive_processdata(int timeout, int* frameIndex = nullptr);
uint16 ec_get_proccessdata_state(void);
// Whether `slave` answered the last process-data exchange: its inputs in the
// image came with that frame. A slave that did not answer keeps the inputs
// of its last answer; they are never overwritten with the bytes the master
// itself sent.
boolean ec_pd_answered(uint16 slave);
uint32 ec_get_proccessdata_dcdiff(void);

// Error list.
void ec_packeterror(uint16 Slave, uint16 Index, uint8 SubIdx, uint16 ErrorCode);
boolean ec_poperror(ec_errort* Ec);
boolean ec_iserror(void);
const char* ec_elist2string(void);
const char* ec_ALstatuscode2string(uint16 ALstatuscode);
const char* ec_sdoerror2string(uint32 sdoerrorcode);

// Network link of an interface (ethtool GLINK).
ec_link_state ec_linkstate(const char* ifname);

// OS helpers.
int osal_usleep(uint32 usec);
ec_timet osal_current_time(void);
void osal_time_diff(ec_timet* start, ec_timet* end, ec_timet* diff);
int osal_thread_create(void* thandle, int stacksize, void* func, void* param);
int osal_thread_create_rt(void* thandle, int stacksize, void* func, void* param);

namespace ecbus {

// One end of the wire: whole Ethernet frames out and in.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual bool send(const uint8_t* frame, size_t len) = 0;
  // One frame into buf; 0 when none arrived within timeout_us (0 = poll),
  // -1 on a transport error.
  virtual int recv(uint8_t* buf, size_t cap, int timeout_us) = 0;
};

// Frame in, reply out (empty = the frame was lost).
using FrameHandler = std::function<std::vector<uint8_t>(const uint8_t*, size_t)>;

// Opens the bus over an in-memory wire: every frame is handed to `handler`
// and its reply queued for the sender.
int init_memory(FrameHandler handler);

// Counters of the layer.
struct Stats {
  uint64_t malformed = 0;     // replies dropped as malformed
  uint64_t stale = 0;         // process-data replies of an earlier frame
  uint64_t foreign = 0;       // frames of the other channel or not ours
  uint64_t errorsDropped = 0; // error events lost because the list was full
};
Stats stats();

// Parse a reply against the frame sent; false when it does not match.
// Exposed for the mutation tests.
bool check_reply(const uint8_t* sent, size_t sentLen, const uint8_t* reply, size_t replyLen);

}  // namespace ecbus
