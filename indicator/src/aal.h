// Board access layer: the LED and buzzer character devices. Every function returns 0 on success,
// 2 for a failed device request and 6 when the handle is missing or its descriptor is invalid
// (AalLed_IsOn gives the stored on/off value, or 3 without a valid handle). Each device can be
// open once at a time. Runs on the event-loop thread only.
#pragma once

#include <cstdint>

enum aal_result {
    AAL_OK = 0,
    AAL_REQUEST_FAILED = 2,
    AAL_NOT_OPEN = 3,
    AAL_NO_HANDLE = 6,
};

// Device requests and tones.
enum : unsigned long {
    LED_REQ_SWITCH = 0x1510,     // int32: 1 on, 0 off
    LED_REQ_CHANNEL0 = 0x1511,   // uint16 channel values
    LED_REQ_CHANNEL1 = 0x1512,
    LED_REQ_CHANNEL2 = 0x1513,
    BUZZER_REQ_TONE = 0x1600,    // uint32[3] {tone, 0, 0}; a tone of 0 silences
};
enum : uint32_t {
    TONE_BEEP = 0x7C0C,          // beeps, whistles, alarm volume 2
    TONE_ALARM_LOW = 0x1003,     // alarm volume 1
    TONE_ALARM_OTHER = 0x300C,   // alarm at any other volume but 0
};

#define LED_DEVICE "/dev/led"
#define BUZZER_DEVICE "/dev/buzzer"

struct AalLedHandle {
    int fd;
    int user;
};

struct AalLedState {
    int user;
    int32_t on;
    uint16_t channel[3];
};

struct AalBuzzerHandle {
    int fd;
};

AalLedHandle *AalLed_Open(int user);
int AalLed_SetChannel(AalLedHandle *handle, int channel, uint16_t value);
int AalLed_Switch(AalLedHandle *handle, int32_t on);
int AalLed_IsOn(AalLedHandle *handle);
int AalLed_Close(AalLedHandle *handle);
// The state record of the open LED (for checks; none while closed).
const AalLedState *AalLed_State();

AalBuzzerHandle *AalBuzzer_Open();
int AalBuzzer_Set(AalBuzzerHandle *handle, uint32_t tone);
int AalBuzzer_Stop(AalBuzzerHandle *handle);
int AalBuzzer_Close(AalBuzzerHandle *handle);
bool AalBuzzer_IsOn();
