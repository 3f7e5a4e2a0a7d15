// The controller's one MQTT client ("ZigbeeClient" on 127.0.0.1:1883), its socket watched by the
// event loop like the serial line (a command is read the moment it arrives) and its keep-alive and
// reconnection run from a housekeeping timer, armed for when the keep-alive comes due while the
// link is up and once a second while it is not:
// connection and reconnection, subscription and publication, topic dispatch, the broker self-test
// by ping and the "debug/host" commands.
#pragma once

#include <cJSON.h>
#include <stddef.h>
#include <stdint.h>

#define ZMQTT_CLIENT_ID "ZigbeeClient"
#define ZMQTT_BROKER_HOST "127.0.0.1"
#define ZMQTT_BROKER_PORT 1883
#define ZMQTT_KEEPALIVE_S 30
#define ZMQTT_READ_PASSES 8  // packets read in one turn of the loop before other events are served
#define ZMQTT_PING_MS 20000
#define ZMQTT_PING_LIMIT 4  // the fourth tick without an echo forces a reconnect
#define ZMQTT_TOPIC_PING "broker/ping"
#define ZMQTT_TOPIC_DEBUG "debug/host"
#define ZMQTT_FILE_DISCONNECT "mqttDisconnect.log"
#define ZMQTT_FILE_RECONNECT "mqttReconnect.log"

// Creates and connects the client: 0 on success or when already done, -1 when the client cannot be
// created or the first connection fails (the housekeeping timer then keeps reconnecting).
int ZMQTT_iInit(void);
int ZMQTT_iSubscribe(const char *pcTopic, uint8_t u8Qos);
void ZMQTT_iClinetPubMessage(const char *pcTopic, const char *pcPayload, int iLen, uint8_t u8Qos);
// Handles a parsed "broker/ping" message (the echo of our own ping): clears the missed-ping count.
int ZMQTT_iMqttTopicBrokerPingHandle(const cJSON *psMsg);
// Dispatches one received message by topic (northbound API, coordinator host, debug commands).
int ZMQTT_iClinetSubMessage(const char *pcTopic, int iTopicLen, const char *pcPayload, int iLen);
// Runs one "debug/host" command.
int debugHandle(const char *pcTopic, int iTopicLen, const char *pcPayload, int iLen);

// State for diagnostics and tests.
int ZMQTT_iGetMissedPings(void);
int ZMQTT_iGetReconnectCount(void);
// One broker-ping tick (normally run by the 20 s timer).
void ZMQTT_vBrokerPingTask(void);
// When the housekeeping runs next (ms on the timer list's clock): while the link is down at the
// retry time (or a second on), while it is up when nothing has been sent, or nothing received, for
// the keep-alive interval.
uint64_t ZMQTT_u64HousekeepingDue(uint64_t u64Now, int bLinkUp, uint64_t u64LastOutMs, uint64_t u64LastInMs,
                                  uint64_t u64RetryAtMs);
