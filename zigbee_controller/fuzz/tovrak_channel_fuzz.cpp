// Channel values a device of the encrypted family sends in attribute 0xFFF3: public-key offers,
// encrypted messages (deciphered under an established key) and unknown commands.
#include <cJSON.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "crypto/tovrak_channel.h"
#include "fuzz_scratch.h"

namespace {

const uint16_t kShort = 0x3131;
std::string g_report;

int on_report(uint16_t, const char *json)
{
    g_report = json;
    return 0;
}

// Negotiates once with an in-process device key pair so encrypted messages reach the decoder.
void negotiate()
{
    ZTovrakDev_tsOps ops = {nullptr, on_report, nullptr, nullptr};
    ZTovrakDev_vOpsSet(&ops);
    TovrakKeyPair *dev = TovrakCrypto_psGenerate();
    uint8_t value[66] = {65, TOVRAK_CMD_PUBKEY};
    TovrakCrypto_iPublic(dev, value + 2);
    ZdevTovrak_iEncryptReportValue(kShort, 1, value, sizeof(value));
    cJSON *o = cJSON_Parse(g_report.c_str());
    uint8_t out[80];
    ZdevTovrak_iWritekey(kShort, o, out, sizeof(out));
    cJSON_Delete(o);
    TovrakCrypto_vFree(dev);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = false;
    if (!ready) {
        fuzz_scratch::enter("tovrak_channel_fuzz", true);
        negotiate();
        atexit(ZTovrakDev_vReset);  // frees a key pair an offer left behind
        ready = true;
    }
    ZTovrakDev_tsKeyRecord *r = ZTovrakDev_psInfoQuery(kShort);
    if (r != nullptr) {
        r->u8State = TOVRAK_STATE_KEYED;
        r->u16RecvSeq = 0;
    }
    uint8_t *copy = new uint8_t[size ? size : 1];
    if (size) memcpy(copy, data, size);
    ZdevTovrak_iEncryptReportValue(kShort, 1, copy, size);
    delete[] copy;
    return 0;
}
