// Serial port of the NXP coordinator (raw termios) and the coordinator's reset and ISP lines
// through sysfs GPIO.
#pragma once

#include <stddef.h>
#include <stdint.h>

// ---- serial port ----
// Opens and configures the device raw (VMIN 0, VTIME 0, no flow control); the descriptor or -1.
int ZUART_iOpen(const char *pcDev, int iBaud, uint8_t u8DataBits, char cParity, uint8_t u8StopBits);
// Changes the speed of an open device (1000000 is allowed here); 0 or -1.
int ZUART_iSetBaud(int fd, int iBaud);
int ZUART_iRead(int fd, uint8_t *pu8Buf, size_t size);
// Dumps the bytes ("UART WRITE", debug) and writes them with one write(); its result.
int ZUART_iWrite(int fd, const uint8_t *pu8Data, size_t len);
// As ZUART_iWrite, but bytes [iMaskStart, iMaskEnd) are shown masked in the dump (key material).
int ZUART_iWriteMasked(int fd, const uint8_t *pu8Data, size_t len, int iMaskStart, int iMaskEnd);
// The speed constant the open/set-baud tables pick for a rate (exposed for tests).
unsigned ZUART_uSpeedFor(int iBaud, int bAllowMega);

// Hex dump like ZLOG_vLogByte ("%s len:%d,data:aa bb ..") with bytes [iMaskStart, iMaskEnd) shown
// as "**". Never reported north.
void ZUART_vLogByteMasked(int level, const char *pcTitle, int iLen, const uint8_t *pu8Data, int iMaskStart,
                          int iMaskEnd);

// ---- GPIO lines ----
void GPIO_vSetResetPin(uint8_t u8Gpio, uint8_t u8Level, uint8_t u8Direction);
void GPIO_vSetIspPin(uint8_t u8Gpio, uint8_t u8Level, uint8_t u8Direction);
int GPIO_iExport(int iGpio);
int GPIO_iSetDirection(int iGpio, int bOut);
int GPIO_iSetValue(int iGpio, int iValue);
// Normal reset pulse (the chip starts its application) and the bootloader reset (ISP asserted).
void GPIO_vCoorReset(void);
void GPIO_vCoorIspReset(void);

// Test seams: the sysfs directory (default "/sys/class/gpio") and the blocking wait used by the
// reset pulses (default a real sleep).
void GPIO_vSetSysfsRoot(const char *pcRoot);
void GPIO_vSetSleeper(void (*pfnSleepMs)(uint32_t u32Ms));
