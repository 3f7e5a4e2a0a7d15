// Link to a Silicon Labs coordinator through its gateway host process on the local MQTT broker:
// the host's topic table, the command lists published on "gw/<EUI64>/commands", and the senders
// that turn the stack's ZCL, ZDO and vendor coordinator records into the host's command texts.
// Every list is built as JSON objects (no fixed text buffers); a list whose entries cannot all be
// built is not sent at all. Event-loop thread only.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "zcl/zcl_records.h"
#include "zcl/zcl.h"

typedef enum {
    ZSICL_TOPIC_NONE = 0,
    ZSICL_TOPIC_HEARTBEAT = 1,
    ZSICL_TOPIC_DEVICE = 2,
    ZSICL_TOPIC_RELAYS = 3,
    ZSICL_TOPIC_SETTINGS = 4,
    ZSICL_TOPIC_DEVICE_JOINED = 5,
    ZSICL_TOPIC_DEVICE_LEFT = 6,
    ZSICL_TOPIC_DEVICE_STATE = 7,
    ZSICL_TOPIC_OTA_EVENT = 8,
    ZSICL_TOPIC_COMMANDS = 13,
    ZSICL_TOPIC_MESSAGE_RECEIVED = 17,
    ZSICL_TOPIC_MESSAGE_PRESENT = 18,
    ZSICL_TOPIC_UPGRADE_NCP = 19,
    ZSICL_TOPIC_FILE_MANAGEMENT = 20,
    ZSICL_TOPIC_INFO = 21,
    ZSICL_TOPIC_PING = 22,
    ZSICL_TOPIC_BROKER_PING = 23,
} ZSICL_teTopic;

typedef struct {
    uint32_t u32Code;
    const char *pcPattern;
    uint32_t u32Qos;
} ZSICL_tsTopic;

#define ZSICL_SUBSCRIBED_TOPICS 15
#define ZSICL_INSTALL_CODE_MAX 32

// The subscribed rows (in subscription order) followed by the publish-side row.
const ZSICL_tsTopic *ZSICL_psTopicTable(size_t *pCount);
const ZSICL_tsTopic *ZSICL_psTopicFind(uint8_t u8Code);

// Link start (the transfer tracking cleared): 0.
int ZSICL_iInit(void);
// Start-up: installs the senders into the ZCL core and the ZDO layer, then starts the link when
// the chip is a Silicon Labs part.
void ZSICL_vInstall(void);
void ZSICL_vMqttSubscribe(void);
int ZSICL_bTopicMatch(const char *pcTopic);

// Publishing on the command topic of the stored coordinator EUI64. Tests install a recorder of
// (topic, text); NULL restores the MQTT client.
typedef void (*ZSICL_tpfnPublish)(const char *pcTopic, const char *pcText);
void ZSICL_vSetPublisher(ZSICL_tpfnPublish pfnPublish);
int ZSICL_iMqttPubMessage(const char *pcText, int iLen);

// The senders (0, or -1 with nothing published).
int ZSICL_iZclSendGeneralCmdInstance(const ZCL_tsGeneralCmd *psCmd);
int ZSICL_iZclSendClusterCmdInstance(ZCL_tsClusterCmd *psCmd);
int ZSICL_iZdoSendMessageInstance(const ZDO_tsZdoCmd *psCmd);
int ZSICL_iZdoFormNwk(void);
int ZSICL_iGetCoordinatorInfo(void);
int ZSICL_iZclSetOtaPolicy(uint8_t u8Policy);

// The manufacturer code last put into a manufacturer-code entry (0 at start).
uint16_t ZSICL_u16RememberedMfgCode(void);
void ZSICL_vRememberMfgCode(uint16_t u16Code);
void ZSICL_vResetForTest(void);

// ---- command lists (shared with the transfer tracking) ----
// One list under construction; entries are appended in order. A failed entry marks the list,
// which then is not published.
struct ZSICL_tsCommandList {
    void *pvRoot = nullptr;
    void *pvArray = nullptr;
    bool bFailed = false;
    bool bSecret = false;  // the list carries an install code: logged masked
    ZSICL_tsCommandList();
    ~ZSICL_tsCommandList();
    ZSICL_tsCommandList(const ZSICL_tsCommandList &) = delete;
    ZSICL_tsCommandList &operator=(const ZSICL_tsCommandList &) = delete;
    // key "commandcli" or "command"; bDelay adds "postDelayMs": 0
    void add(const char *pcKey, const std::string &text, bool bDelay = true);
    // Publishes the list (logging it under the sender's name when pcLogName is set): 0 or -1.
    int publish(const char *pcLogName);
};
std::string ZSICL_sFormat(const char *pcFormat, ...) __attribute__((format(printf, 1, 2)));
std::string ZSICL_sHex(const uint8_t *pu8Data, size_t len);
