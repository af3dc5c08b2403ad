// Name/value settings: a store of named values of three types (double, 64-bit integer, text).
//
// Rules of this store:
// - Names are UTF-16, matched with ASCII letters folded to lower case ("host.CPUcount" is
//   "host.cpucount"). A negative name length means a NUL-terminated name.
// - Set with type 2 or 3 takes exactly 8 bytes; type 4 takes the text as UTF-16 units (an even
//   byte count); setting an empty text (0 bytes) clears the setting. Any other type or size is
//   refused with 0x803FC264 and changes nothing.
// - Get with the stored type copies the value: numbers need 8 bytes of room (else 0x803FC268
//   and *bytes := 8); a text longer than the room is cut to the whole units that fit, *bytes is
//   set to the bytes written and the status is 0x803FC26A (accepted: the buffer holds a usable
//   prefix). Text is never terminated.
// - Get as text (type 4) of a number gives its decimal form as UTF-16 (integers exactly, doubles
//   with up to 17 significant digits). Get as a number of a setting stored with another type
//   gives 0x803FC264 and writes nothing.
// - Get with a null buffer only measures: *bytes := the bytes the value needs, status 0.
// - A name that is not set reads as success with *bytes := 0 and nothing written; callers
//   tell an absent setting by the byte count (qvNameValueExists asks directly).
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "host_impl.h"

namespace qvhost {

std::u16string settingKey(const char16_t *name, int64_t length) {
    std::u16string key;
    if (!name) return key;
    if (length < 0) {
        length = 0;
        while (name[length]) ++length;
    }
    key.assign(name, size_t(length));
    for (char16_t &c : key)
        if (c >= u'A' && c <= u'Z') c = char16_t(c - u'A' + u'a');
    return key;
}

std::u16string asciiToU16(const char *s) {
    std::u16string out;
    if (s)
        for (; *s; ++s) out.push_back(char16_t(static_cast<unsigned char>(*s)));
    return out;
}

QVStatus settingSet(HostImpl *h, const std::u16string &name, int32_t type, const void *value,
                    int64_t bytes) {
    std::u16string key = settingKey(name.data(), int64_t(name.size()));
    if (key.empty()) return QV_ERR_BAD_ATTRIBUTE;
    if (type == QV_NV_DOUBLE || type == QV_NV_INT64) {
        if (bytes != 8 || !value) return QV_ERR_BAD_ATTRIBUTE;
    } else if (type == QV_NV_TEXT) {
        if (bytes < 0 || (bytes % 2) != 0 || (bytes > 0 && !value)) return QV_ERR_BAD_ATTRIBUTE;
    } else {
        return QV_ERR_BAD_ATTRIBUTE;
    }
    std::lock_guard<std::mutex> lk(h->settingsMutex);
    if (type == QV_NV_TEXT && bytes == 0) {
        h->settings.erase(key);
        return 0;
    }
    Setting s;
    s.type = type;
    s.bytes.assign(static_cast<const uint8_t *>(value),
                   static_cast<const uint8_t *>(value) + bytes);
    h->settings[key] = std::move(s);
    return 0;
}

namespace {

std::vector<uint8_t> numberAsText(const Setting &s) {
    char text[64];
    if (s.type == QV_NV_INT64) {
        int64_t v;
        std::memcpy(&v, s.bytes.data(), 8);
        std::snprintf(text, sizeof text, "%lld", static_cast<long long>(v));
    } else {
        double v;
        std::memcpy(&v, s.bytes.data(), 8);
        std::snprintf(text, sizeof text, "%.17g", v);
    }
    std::vector<uint8_t> out;
    for (const char *p = text; *p; ++p) {
        char16_t u = char16_t(static_cast<unsigned char>(*p));
        uint8_t b[2];
        std::memcpy(b, &u, 2);
        out.push_back(b[0]);
        out.push_back(b[1]);
    }
    return out;
}

uint8_t nvExists(QVHost *host, const char16_t *name, int64_t length) {
    HostImpl *h = impl(host);
    if (!h || !name) return 0;
    std::u16string key = settingKey(name, length);
    std::lock_guard<std::mutex> lk(h->settingsMutex);
    return h->settings.count(key) ? 1 : 0;
}

QVStatus nvGet(QVHost *host, const char16_t *name, int64_t length, int32_t type, void *buffer,
               int64_t *bytes) {
    HostImpl *h = impl(host);
    if (!h || !name) return QV_ERR_BAD_ATTRIBUTE;
    if (type != QV_NV_DOUBLE && type != QV_NV_INT64 && type != QV_NV_TEXT)
        return QV_ERR_BAD_ATTRIBUTE;
    std::u16string key = settingKey(name, length);
    std::vector<uint8_t> value;
    {
        std::lock_guard<std::mutex> lk(h->settingsMutex);
        auto it = h->settings.find(key);
        if (it == h->settings.end()) {
            if (bytes) *bytes = 0;
            return QV_OK;
        }
        const Setting &s = it->second;
        if (s.type == type)
            value = s.bytes;
        else if (type == QV_NV_TEXT)
            value = numberAsText(s);
        else
            return QV_ERR_BAD_ATTRIBUTE;
    }
    const size_t need = value.size();
    if (!buffer) {
        if (bytes) *bytes = int64_t(need);
        return 0;
    }
    int64_t room = bytes ? *bytes : (type == QV_NV_TEXT ? 0 : 8);
    if (type != QV_NV_TEXT) {
        if (room < 8) {
            if (bytes) *bytes = 8;
            return QV_ERR_BUFFER_SMALL;
        }
        std::memcpy(buffer, value.data(), 8);
        if (bytes) *bytes = 8;
        return 0;
    }
    const size_t fit = room > 0 ? size_t(room) : 0;
    if (need <= fit) {
        std::copy(value.begin(), value.end(), static_cast<uint8_t *>(buffer));
        if (bytes) *bytes = int64_t(need);
        return 0;
    }
    const size_t cut = fit & ~size_t(1); // whole units only
    std::copy(value.begin(), value.begin() + std::ptrdiff_t(cut), static_cast<uint8_t *>(buffer));
    if (bytes) *bytes = int64_t(cut);
    return QV_STATUS_ACCEPTED;
}

QVStatus nvSet(QVHost *host, const char16_t *name, int64_t length, int32_t, int32_t type,
               const void *value, int64_t bytes, int64_t, int64_t) {
    HostImpl *h = impl(host);
    if (!h || !name) return QV_ERR_BAD_ATTRIBUTE;
    if (length < 0) {
        length = 0;
        while (name[length]) ++length;
    }
    return settingSet(h, std::u16string(name, size_t(length)), type, value, bytes);
}

} // namespace

void fillSettingSlots(QVHost *host) {
    host->qvNameValueExists = nvExists;
    host->qvNameValueGet = nvGet;
    host->qvNameValueSet = nvSet;
}

} // namespace qvhost

using namespace qvhost;

QVStatus qvHostSetInt(QVHost *host, const char *name, int64_t value) {
    return host ? settingSet(impl(host), asciiToU16(name), QV_NV_INT64, &value, 8)
                : QV_ERR_BAD_ATTRIBUTE;
}

QVStatus qvHostSetDouble(QVHost *host, const char *name, double value) {
    return host ? settingSet(impl(host), asciiToU16(name), QV_NV_DOUBLE, &value, 8)
                : QV_ERR_BAD_ATTRIBUTE;
}

QVStatus qvHostSetText(QVHost *host, const char *name, const std::u16string &value) {
    return host ? settingSet(impl(host), asciiToU16(name), QV_NV_TEXT, value.data(),
                             int64_t(value.size() * 2))
                : QV_ERR_BAD_ATTRIBUTE;
}

void qvHostClearSetting(QVHost *host, const char *name) {
    if (!host) return;
    std::u16string key = settingKey(asciiToU16(name).data(), -1);
    std::lock_guard<std::mutex> lk(impl(host)->settingsMutex);
    impl(host)->settings.erase(key);
}
