// Serial port and GPIO lines of the NXP coordinator.
#include "zuart.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "zlog.h"

// ---------------------------------------------------------------------------------------------
// Serial port

unsigned ZUART_uSpeedFor(int iBaud, int bAllowMega)
{
    // A rate not in the table falls back to 115200 rather than failing, so 57600 gives B115200.
    // 1000000 is honoured only with bAllowMega set: ZUART_iSetBaud passes 1 and ZUART_iOpen passes
    // 0, so a port opened at 1000000 runs at 115200 until its speed is changed.
    switch (iBaud) {
    case 1200: return B1200;
    case 1800: return B1800;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 1000000: return bAllowMega ? B1000000 : B115200;
    default: return B115200;
    }
}

// Maps the chosen constant back to a number, so the open log shows the rate in effect: a request
// for 57600 is logged as 115200.
static int speed_value(speed_t s)
{
    switch (s) {
    case B1200: return 1200;
    case B1800: return 1800;
    case B2400: return 2400;
    case B4800: return 4800;
    case B9600: return 9600;
    case B19200: return 19200;
    case B38400: return 38400;
    case B1000000: return 1000000;
    default: return 115200;
    }
}

int ZUART_iOpen(const char *pcDev, int iBaud, uint8_t u8DataBits, char cParity, uint8_t u8StopBits)
{
    if (!pcDev || !*pcDev) {
        return -1;
    }
    // O_NONBLOCK keeps open() from waiting for a carrier signal and is cleared again once the port
    // is set up. O_NOCTTY stops the device from becoming the process's controlling terminal.
    int fd = open(pcDev, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // errno is saved first because the debug log call may overwrite it before strerror reads
        // it.
        int err = errno;
        ZLOG_DEBUG("Error Opening %s Port", pcDev);
        ZLOG_ERROR("cannot open serial device %s: %s", pcDev, strerror(err));
        return -1;
    }
    // The port's present settings are the starting point, so a flag neither set nor cleared below
    // keeps the value it had before the open.
    struct termios tio;
    if (tcgetattr(fd, &tio) != 0) {
        perror("Error SetupSerial 1");
        close(fd);
        return -1;
    }
    // Binary frames must pass unchanged: with OPOST and ONLCR on, a sent 0x0a would become 0x0d
    // 0x0a, and with ISIG on, a received 0x03 could raise a signal instead of being delivered.
    tio.c_oflag &= ~(OPOST | OLCUC | ONLCR | OCRNL | ONOCR | ONLRET);
    tio.c_lflag &= ~(ICANON | ECHO | ISIG | IEXTEN);
    tio.c_cflag &= ~(CRTSCTS | CSIZE);
    switch (cParity) {
    case 'E':
    case 'e':
        tio.c_iflag &= ~(INLCR | IGNCR | ICRNL | IUCLC | IXON | IXANY | IXOFF);
        tio.c_iflag |= IGNBRK | IGNPAR | INPCK | ISTRIP;
        // PARODD may still be set from an earlier user of the port and would turn even parity into
        // odd.
        tio.c_cflag &= ~PARODD;
        tio.c_cflag |= CREAD | PARENB | HUPCL | CLOCAL;
        break;
    case 'O':
    case 'o':
        tio.c_iflag &= ~(INLCR | IGNCR | ICRNL | IUCLC | IXON | IXANY | IXOFF);
        tio.c_iflag |= IGNBRK | IGNPAR | INPCK | ISTRIP;
        tio.c_cflag |= CREAD | PARENB | PARODD | HUPCL | CLOCAL;
        break;
    default:
        tio.c_iflag &= ~(INPCK | ISTRIP | INLCR | IGNCR | ICRNL | IUCLC | IXON | IXANY | IXOFF);
        tio.c_iflag |= IGNBRK | IGNPAR;
        tio.c_cflag &= ~PARENB;
        tio.c_cflag |= CREAD | HUPCL | CLOCAL;
        break;
    }
    if (u8DataBits == 7) {
        tio.c_cflag |= CS7;
    } else if (u8DataBits == 8) {
        tio.c_cflag |= CS8;
    }
    speed_t speed = ZUART_uSpeedFor(iBaud, 0);
    cfsetispeed(&tio, speed);
    cfsetospeed(&tio, speed);
    // A stop bit count other than 1 or 2 keeps the setting the port already had.
    if (u8StopBits == 1) {
        tio.c_cflag &= ~CSTOPB;
    } else if (u8StopBits == 2) {
        tio.c_cflag |= CSTOPB;
    }
    // With both at 0 a read returns at once with whatever has arrived, and 0 means no data yet,
    // not end of file. This still holds after O_NONBLOCK is cleared below; writes, however, may
    // then block.
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    tcflush(fd, TCIFLUSH);
    if (tcsetattr(fd, TCSANOW, &tio) != 0) {
        perror("uart set error");
        close(fd);
        return -1;
    }
    // Drops bytes that came in under the old speed or framing and would otherwise be read as the
    // start of a frame.
    tcflush(fd, TCIOFLUSH);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    ZLOG_INFO("%s:%d | BaudRate: %d | Bits: %d | Parity: %c | StopBits: %d", pcDev, fd, speed_value(speed),
              u8DataBits, cParity, u8StopBits);
    return fd;
}

// On failure the descriptor stays open and still belongs to the caller, unlike in ZUART_iOpen.
// TCSANOW does not wait for pending output and the last flush discards it, so an earlier command
// must have left the port before this call.
int ZUART_iSetBaud(int fd, int iBaud)
{
    struct termios tio;
    if (tcgetattr(fd, &tio) != 0) {
        perror("Error SetupSerial 1");
        return -1;
    }
    ZLOG_STDOUT(ZLOG_LEVEL_DEBUG, "set baud: %d\n", iBaud);
    speed_t speed = ZUART_uSpeedFor(iBaud, 1);
    cfsetispeed(&tio, speed);
    cfsetospeed(&tio, speed);
    tcflush(fd, TCIFLUSH);
    if (tcsetattr(fd, TCSANOW, &tio) != 0) {
        perror("uart set error");
        return -1;
    }
    tcflush(fd, TCIOFLUSH);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return 0;
}

int ZUART_iRead(int fd, uint8_t *pu8Buf, size_t size)
{
    return (int)read(fd, pu8Buf, size);
}

void ZUART_vLogByteMasked(int level, const char *pcTitle, int iLen, const uint8_t *pu8Data, int iMaskStart,
                          int iMaskEnd)
{
    if (level > log_output_level_get() || iLen < 0) {
        return;
    }
    // Three characters per byte, plus 64 for the fixed text, the length digits and the terminator.
    // "UART WRITE" with 5 bytes gets 15 + 64 + 10 = 89, of which 38 are used.
    size_t size = (size_t)iLen * 3 + 64 + strlen(pcTitle);
    char *pcText = (char *)malloc(size);
    if (!pcText) {
        return;
    }
    int n = snprintf(pcText, size, "%s len:%d,data:", pcTitle, iLen);
    for (int i = 0; i < iLen && n >= 0 && (size_t)n + 4 <= size; i++) {
        if (i >= iMaskStart && i < iMaskEnd) {
            // Copies the terminator too but advances by 3 only, so the next byte overwrites it and
            // the text stays terminated if this was the last one.
            memcpy(pcText + n, "** ", 4);
            n += 3;
        } else {
            n += snprintf(pcText + n, size - (size_t)n, "%02x ", pu8Data[i]);
        }
    }
    log_output(level, "[%s]: %d %s", "ZLOG_vLogByte", __LINE__, pcText);
    free(pcText);
}

int ZUART_iWriteMasked(int fd, const uint8_t *pu8Data, size_t len, int iMaskStart, int iMaskEnd)
{
    if (iMaskStart < iMaskEnd) {
        ZUART_vLogByteMasked(ZLOG_LEVEL_DEBUG, "UART WRITE", (int)len, pu8Data, iMaskStart, iMaskEnd);
    } else {
        ZLOG_vLogByte(ZLOG_LEVEL_DEBUG, "UART WRITE", (int)len, pu8Data);
    }
    // The mask affects the dump only; the port gets the real bytes. A short write is neither
    // retried nor logged, so the caller must compare the result with len.
    int iRet = (int)write(fd, pu8Data, len);
    if (iRet == -1) {
        ZLOG_ERROR("write device error");
    }
    return iRet;
}

int ZUART_iWrite(int fd, const uint8_t *pu8Data, size_t len)
{
    // 0, 0 is an empty mask range, which selects the plain dump.
    return ZUART_iWriteMasked(fd, pu8Data, len, 0, 0);
}

// ---------------------------------------------------------------------------------------------
// GPIO lines

typedef struct {
    uint8_t u8Gpio;
    uint8_t u8Level;      // the value that asserts the line
    uint8_t u8Direction;  // 1 out, 0 in
} tsGpioLine;

static tsGpioLine s_sResetPin = {18, 1, 1};
static tsGpioLine s_sIspPin = {33, 0, 1};
static char s_acRoot[128] = "/sys/class/gpio";

static void sleep_ms(uint32_t u32Ms)
{
    struct timespec ts = {(time_t)(u32Ms / 1000), (long)(u32Ms % 1000) * 1000000L};
    // On a signal nanosleep stores the remaining time back into ts, so the loop sleeps only the
    // rest and the pulse is not cut short.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}
static void (*s_pfnUartSleep)(uint32_t) = sleep_ms;

void GPIO_vSetSysfsRoot(const char *pcRoot)
{
    snprintf(s_acRoot, sizeof(s_acRoot), "%s", pcRoot ? pcRoot : "/sys/class/gpio");
}

void GPIO_vSetSleeper(void (*pfnSleepMs)(uint32_t u32Ms))
{
    s_pfnUartSleep = pfnSleepMs ? pfnSleepMs : sleep_ms;
}

void GPIO_vSetResetPin(uint8_t u8Gpio, uint8_t u8Level, uint8_t u8Direction)
{
    // The level is reduced to 0 or 1. The new line is used from the next pulse on; the previous
    // one is not unexported.
    s_sResetPin = {u8Gpio, (uint8_t)(u8Level ? 1 : 0), (uint8_t)(u8Direction ? 1 : 0)};
}

void GPIO_vSetIspPin(uint8_t u8Gpio, uint8_t u8Level, uint8_t u8Direction)
{
    s_sIspPin = {u8Gpio, (uint8_t)(u8Level ? 1 : 0), (uint8_t)(u8Direction ? 1 : 0)};
}

// Writes text to a sysfs file; prints the system error after the matching message on failure.
static int sysfs_write(const char *pcPath, const char *pcText, const char *pcOpenErr, const char *pcWriteErr)
{
    int fd = open(pcPath, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        perror(pcOpenErr);
        return -1;
    }
    size_t len = strlen(pcText);
    ssize_t n = write(fd, pcText, len);
    close(fd);
    if (n != (ssize_t)len) {
        perror(pcWriteErr);
        return -1;
    }
    return 0;
}

// Only the export result is returned. Releasing a line that was not exported fails and prints a
// message, which is normal on first use. The gpioN directory exists only after the export, so
// direction and value must be set later.
int GPIO_iExport(int iGpio)
{
    char acPath[192], acNum[16];
    snprintf(acNum, sizeof(acNum), "%d", iGpio);
    snprintf(acPath, sizeof(acPath), "%s/unexport", s_acRoot);
    // A line left exported is released first; a failure here does not stop the export.
    sysfs_write(acPath, acNum, "Failed to open unexport for writing!\n", "Failed to unexport gpio!");
    snprintf(acPath, sizeof(acPath), "%s/export", s_acRoot);
    return sysfs_write(acPath, acNum, "Failed to open export for writing!\n", "Failed to export gpio!");
}

int GPIO_iSetDirection(int iGpio, int bOut)
{
    char acPath[192];
    snprintf(acPath, sizeof(acPath), "%s/gpio%d/direction", s_acRoot, iGpio);
    return sysfs_write(acPath, bOut ? "out" : "in", "Failed to open gpio direction for writing!\n",
                       "Failed to set direction!\n");
}

int GPIO_iSetValue(int iGpio, int iValue)
{
    char acPath[192];
    snprintf(acPath, sizeof(acPath), "%s/gpio%d/value", s_acRoot, iGpio);
    return sysfs_write(acPath, iValue ? "1" : "0", "Failed to open gpio value for writing!\n",
                       "Failed to write value!\n");
}

// Asserts reset for 400 ms, releases it and waits another 100 ms, blocking the caller for about
// half a second. With the default level 1 it writes 1, then 0. GPIO errors are printed but do not
// stop the sequence or reach the caller.
static void reset_pulse(void)
{
    GPIO_iExport(s_sResetPin.u8Gpio);
    GPIO_iSetDirection(s_sResetPin.u8Gpio, s_sResetPin.u8Direction);
    GPIO_iSetValue(s_sResetPin.u8Gpio, s_sResetPin.u8Level);
    s_pfnUartSleep(400);
    GPIO_iSetValue(s_sResetPin.u8Gpio, !s_sResetPin.u8Level);
    s_pfnUartSleep(100);
}

void GPIO_vCoorReset(void)
{
    GPIO_iExport(s_sIspPin.u8Gpio);
    GPIO_iSetDirection(s_sIspPin.u8Gpio, s_sIspPin.u8Direction);
    // The ISP line is released before the pulse so that its level is already in place when the
    // chip leaves reset.
    GPIO_iSetValue(s_sIspPin.u8Gpio, !s_sIspPin.u8Level);
    reset_pulse();
}

void GPIO_vCoorIspReset(void)
{
    GPIO_iExport(s_sIspPin.u8Gpio);
    GPIO_iSetDirection(s_sIspPin.u8Gpio, s_sIspPin.u8Direction);
    // Nothing releases the line afterwards: it stays asserted (0 by default) until GPIO_vCoorReset
    // drives it back.
    GPIO_iSetValue(s_sIspPin.u8Gpio, s_sIspPin.u8Level);
    reset_pulse();
}
