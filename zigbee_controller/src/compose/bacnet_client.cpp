// The MQTT client of the northbound core (protocol/bacnet/zapi.h): the controller's one client.
#include "protocol/bacnet/zapi.h"
#include "zmqtt.h"

const BACNET_tsMqttClient BACNET_sMqttClient = {
    ZMQTT_iInit, ZMQTT_iSubscribe, ZMQTT_iClinetPubMessage, ZMQTT_iMqttTopicBrokerPingHandle, ZMQTT_TOPIC_DEBUG,
};
