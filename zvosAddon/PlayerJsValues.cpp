/*
 * Turns JavaScript settings objects into native records and native records back into JavaScript
 * objects. Each reader function puts a KeyReader over the object, reads its keys in a fixed order
 * into a record the caller has already filled, and returns whether no JavaScript error is pending.
 * An absent key therefore leaves the record's present value, such as a default, in place. The
 * writers build new objects and add the video, audio or subtitle keys only for a stream of that
 * type.
 */
#include "PlayerJsValues.h"

#include <optional>

namespace {

// Reads keys of one object in order; after the first failure every later key
// counts as absent.
class KeyReader {
public:
    KeyReader(Napi::Env env, Napi::Object object) : m_env(env), m_object(object) {}

    // Also looks at the environment itself, so it notices errors raised by calls that bypass this
    // class, such as the array reads for customHeaders.
    bool ok() const { return !m_failed && !m_env.IsExceptionPending(); }

    // Converts as JavaScript does: a present "20" reads as 20 and a present null as 0. An absent
    // key leaves the field alone, and so does a key skipped because of an earlier failure.
    void int32(const char *key, int32_t &field) {
        if (auto n = number(key)) {
            field = n->Int32Value();
        } else if (m_failedNow) {
            // Only the key whose own read or conversion failed is zeroed. m_failedNow tells that
            // case from an absent key, since both come back empty from number().
            field = 0;
        }
    }
    void int64(const char *key, int64_t &field) {
        if (auto n = number(key)) {
            field = n->Int64Value();
        } else if (m_failedNow) {
            field = 0;
        }
    }
    void real(const char *key, double &field) {
        if (auto n = number(key)) {
            field = n->DoubleValue();
        } else if (m_failedNow) {
            field = 0;
        }
    }
    void boolean(const char *key, bool &field) {
        // Conversion to a boolean runs no script and cannot throw, so there is no failure to
        // handle after it. By JavaScript's rules the text "false" counts as true.
        if (auto v = get(key)) {
            field = v->ToBoolean().Value();
        }
    }
    void text(const char *key, std::string &field) {
        auto v = get(key);
        if (!v) {
            return;
        }
        // Non-strings are converted too, so the number 8 becomes "8". An object's own toString may
        // run here and throw, hence the check that follows.
        Napi::String s = v->ToString();
        if (fail()) {
            field.clear();
            return;
        }
        if (!textOf(s, field)) {
            field.clear();
            // Throwing only sets the pending error. The fail() after it records the error in the
            // reader, so later keys are skipped.
            Napi::TypeError::New(m_env, std::string(key) + " holds a NUL character")
                .ThrowAsJavaScriptException();
            fail();
        }
    }
    // Type-tested keys: only a value of the named type counts.
    void typedText(const char *key, std::string &field) {
        auto v = get(key);
        if (v && v->IsString()) {
            // Read into a local first, so a refused text leaves the field as it was, whereas
            // text() clears it.
            std::string s;
            if (!textOf(*v, s)) {
                Napi::TypeError::New(m_env, std::string(key) + " holds a NUL character")
                    .ThrowAsJavaScriptException();
                fail();
                return;
            }
            field = s;
        }
    }
    // No conversion takes place: the text "3" is ignored without an error and the field keeps its
    // value, while int32() would read it as 3.
    void typedInt32(const char *key, int32_t &field) {
        auto v = get(key);
        if (v && v->IsNumber()) {
            field = v->As<Napi::Number>().Int32Value();
        }
    }
    void typedInt64(const char *key, int64_t &field) {
        auto v = get(key);
        if (v && v->IsNumber()) {
            field = v->As<Napi::Number>().Int64Value();
        }
    }
    void typedBool(const char *key, bool &field) {
        auto v = get(key);
        if (v && v->IsBoolean()) {
            field = v->As<Napi::Boolean>().Value();
        }
    }
    std::optional<Napi::Value> get(const char *key) {
        // Reset for each key, so that a failure of an earlier key does not make a later reader
        // zero its own field.
        m_failedNow = false;
        if (!ok()) {
            // Most Node-API calls refuse to work while an error is pending, so nothing more is
            // asked of the object.
            m_failed = true;
            return std::nullopt;
        }
        // Inherited keys count as present. On a Proxy this test can itself run script and throw,
        // which is why fail() is checked before the answer is used.
        bool has = m_object.Has(key);
        if (fail() || !has) {
            return std::nullopt;
        }
        // May run a getter, so the order of the reads is visible to the script.
        Napi::Value v = m_object.Get(key);
        if (fail()) {
            return std::nullopt;
        }
        return v;
    }

private:
    std::optional<Napi::Number> number(const char *key) {
        auto v = get(key);
        if (!v) {
            return std::nullopt;
        }
        // Throws for a Symbol or a BigInt. The BigInt fields made by the writers below can
        // therefore not be read back through this path.
        Napi::Number n = v->ToNumber();
        if (fail()) {
            return std::nullopt;
        }
        return n;
    }
    // Latches a pending error and returns the latched state, so it stays true for the rest of this
    // reader's life.
    bool fail() {
        if (m_env.IsExceptionPending()) {
            m_failed = m_failedNow = true;
        }
        return m_failed;
    }

    Napi::Env m_env;
    Napi::Object m_object;
    bool m_failed = false;
    bool m_failedNow = false;
};

// A Number is exact only up to 2^53: 9007199254740993 would arrive as 9007199254740992. A BigInt
// keeps all 64 bits, but script cannot mix it with Numbers in arithmetic.
void setBigInt(Napi::Env env, Napi::Object o, const char *key, int64_t v) {
    o.Set(key, Napi::BigInt::New(env, v));
}

} // namespace

// The value must already be a String, because the cast converts nothing; callers test it or
// convert it first. The output is filled even when the result is false, so a refused text has to
// be dropped by the caller.
bool textOf(Napi::Value value, std::string &out) {
    out = value.As<Napi::String>().Utf8Value();
    return out.find('\0') == std::string::npos;
}

bool playerConfigFromJs(Napi::Env env, Napi::Object object, ZVNPlayerConfig &c) {
    KeyReader r(env, object);
    r.text("httpProxy", c.httpProxy);
    r.text("referer", c.referer);
    r.int32("networkTimeout", c.networkTimeout);
    r.int32("maxDelayTime", c.maxDelayTime);
    r.int32("maxBufferDuration", c.maxBufferDuration);
    r.int32("highBufferDuration", c.highBufferDuration);
    r.int32("startBufferDuration", c.startBufferDuration);
    r.text("userAgent", c.userAgent);
    r.int32("networkRetryCount", c.networkRetryCount);
    r.int32("liveStartIndex", c.liveStartIndex);
    r.boolean("disableAudio", c.disableAudio);
    r.boolean("disableVideo", c.disableVideo);
    r.int32("positionUpdateIntervalMs", c.positionUpdateIntervalMs);
    r.int64("maxBackwardBufferDurationMs", c.maxBackwardBufferDurationMs);
    // Anything but an array is passed over without an error. Accepted headers are appended to
    // those the record already holds.
    if (auto v = r.get("customHeaders"); v && v->IsArray()) {
        Napi::Array headers = v->As<Napi::Array>();
        // Taken once, so elements that a getter adds during the loop are not visited.
        uint32_t n = headers.Length();
        for (uint32_t i = 0; i < n && r.ok(); ++i) {
            Napi::Value h = headers.Get(i);
            if (!r.ok()) {
                break;
            }
            std::string text;
            if (h.IsString()) {
                if (!textOf(h, text)) {
                    Napi::TypeError::New(env, "customHeaders holds a NUL character")
                        .ThrowAsJavaScriptException();
                    // The error is now pending, so the reads after the loop skip their keys and
                    // the function returns false.
                    break;
                }
                // Elements that are not strings are left out, so positions here need not match
                // those in the JavaScript array.
                c.customHeaders.push_back(std::move(text));
            }
        }
    }
    r.int32("maxProbeSize", c.maxProbeSize);
    r.boolean("reconnect", c.reconnect);
    r.boolean("httpRangeOptimize", c.httpRangeOptimize);
    return r.ok();
}

// Uses the type-tested reads: a logLevel given as text leaves the level already in the options,
// and the function still returns true.
bool logConfigFromJs(Napi::Env env, Napi::Object object, PlayerLogOptions &o) {
    KeyReader r(env, object);
    r.typedText("logDirPath", o.logDirPath);
    r.typedText("logFileBasename", o.logFileBasename);
    r.typedInt32("logLevel", o.logLevel);
    r.typedInt32("maxSize", o.maxSize);
    return r.ok();
}

// Keys that are absent keep what the style held before, so a script can change one property alone.
// Colors are signed 32-bit values: 0xFFFFFFFF reads as -1 and subtitleStyleToJs gives back -1.
bool subtitleStyleFromJs(Napi::Env env, Napi::Object object, zvn_subtitle_style &s) {
    KeyReader r(env, object);
    r.real("font_size", s.font_size);
    r.int32("font_align", s.font_align);
    r.int32("font_color", s.font_color);
    r.int32("font_border_size", s.font_border_size);
    r.int32("font_border_color", s.font_border_color);
    r.int32("font_opacity", s.font_opacity);
    r.int32("font_border_opacity", s.font_border_opacity);
    r.int32("font_back_ground_color", s.font_back_ground_color);
    r.int32("font_back_ground_opacity", s.font_back_ground_opacity);
    r.int32("font_shadow_color", s.font_shadow_color);
    r.int32("font_shadow_size", s.font_shadow_size);
    r.int32("font_shadow_opacity", s.font_shadow_opacity);
    r.real("font_margin_vertical", s.font_margin_vertical);
    r.int32("blur", s.blur);
    r.int32("line_spacing", s.line_spacing);
    r.real("offset_ms", s.offset_ms);
    return r.ok();
}

bool diskCacheConfigFromJs(Napi::Env env, Napi::Object object, ZVNDiskCacheConfig &c) {
    KeyReader r(env, object);
    r.typedBool("enableDiskCache", c.enableDiskCache);
    r.typedText("diskCacheDirectory", c.diskCacheDirectory);
    r.typedInt64("maxCacheSizeBytes", c.maxCacheSizeBytes);
    return r.ok();
}

bool videoColorFromJs(Napi::Env env, Napi::Object object, zvn_video_color_adjustment_params &p) {
    KeyReader r(env, object);
    r.int32("brightness", p.brightness);
    r.int32("contrast", p.contrast);
    r.int32("saturation", p.saturation);
    return r.ok();
}

Napi::Object subtitleStyleToJs(Napi::Env env, const zvn_subtitle_style &s) {
    Napi::Object o = Napi::Object::New(env);
    o.Set("font_size", s.font_size);
    o.Set("font_align", s.font_align);
    o.Set("font_color", s.font_color);
    o.Set("font_border_size", s.font_border_size);
    o.Set("font_border_color", s.font_border_color);
    o.Set("font_opacity", s.font_opacity);
    o.Set("font_border_opacity", s.font_border_opacity);
    o.Set("font_back_ground_color", s.font_back_ground_color);
    o.Set("font_back_ground_opacity", s.font_back_ground_opacity);
    o.Set("font_shadow_color", s.font_shadow_color);
    o.Set("font_shadow_size", s.font_shadow_size);
    o.Set("font_shadow_opacity", s.font_shadow_opacity);
    o.Set("font_margin_vertical", s.font_margin_vertical);
    o.Set("blur", s.blur);
    o.Set("line_spacing", s.line_spacing);
    o.Set("offset_ms", s.offset_ms);
    return o;
}

Napi::Object videoColorToJs(Napi::Env env, const zvn_video_color_adjustment_params &p) {
    Napi::Object o = Napi::Object::New(env);
    o.Set("brightness", p.brightness);
    o.Set("contrast", p.contrast);
    o.Set("saturation", p.saturation);
    return o;
}

// The native names change on the way out: width and height become videoWidth and videoHeight, and
// rotation becomes angle.
Napi::Object videoParamsToJs(Napi::Env env, const VideoParams &p) {
    Napi::Object o = Napi::Object::New(env);
    o.Set("videoWidth", p.width);
    o.Set("videoHeight", p.height);
    o.Set("angle", p.rotation);
    return o;
}

// Script can rely on a type's keys being absent for other types, rather than present with a zero.
// The groups match those filled by copyTrackInfo.
Napi::Object trackInfoToJs(Napi::Env env, const TrackInfo &t) {
    Napi::Object o = Napi::Object::New(env);
    o.Set("streamIndex", t.streamIndex);
    o.Set("isSelected", t.isSelected);
    o.Set("isDefault", t.isDefault);
    o.Set("trackType", t.trackType);
    o.Set("description", t.description);
    o.Set("language", t.language);
    o.Set("title", t.title);
    setBigInt(env, o, "bitrate", t.bitrate);
    o.Set("codecName", t.codecName);
    if (t.trackType == ZVN_STREAM_VIDEO) {
        o.Set("hdrType", t.hdrType);
        o.Set("videoWidth", t.videoWidth);
        o.Set("videoHeight", t.videoHeight);
        o.Set("videoBandwidth", t.videoBandwidth);
        o.Set("attachPicture", t.attachPicture);
    } else if (t.trackType == ZVN_STREAM_AUDIO) {
        o.Set("channels", t.channels);
        o.Set("sampleRate", t.sampleRate);
        o.Set("sampleFormat", t.sampleFormat);
    } else if (t.trackType == ZVN_STREAM_SUBTITLE) {
        o.Set("isExternalSubtitle", t.isExternalSubtitle);
        o.Set("externalSubtitleUrl", t.externalSubtitleUrl);
    }
    return o;
}

Napi::Object mediaInfoToJs(Napi::Env env, const MediaInfo &m) {
    Napi::Object o = Napi::Object::New(env);
    // A plain Number, unlike the per-track bitrate, which is a BigInt; values above 2^53 are
    // rounded.
    o.Set("totalBitrate", double(m.totalBitrate));
    Napi::Array tracks = Napi::Array::New(env, m.trackInfos.size());
    for (size_t i = 0; i < m.trackInfos.size(); ++i) {
        // A null entry becomes an empty object, so the array has no holes and its indexes still
        // match the native list.
        tracks.Set(uint32_t(i),
                   m.trackInfos[i] ? trackInfoToJs(env, *m.trackInfos[i]) : Napi::Object::New(env));
    }
    o.Set("trackInfos", tracks);
    return o;
}

// The 64-bit fields go out as BigInt, the rest as Number or String. A subtitle stream gets the
// common keys only.
Napi::Object streamMetaToJs(Napi::Env env, const StreamMeta &m) {
    Napi::Object o = Napi::Object::New(env);
    setBigInt(env, o, "duration", m.duration);
    o.Set("type", m.type);
    o.Set("codecTag", m.codecTag);
    o.Set("index", m.index);
    o.Set("title", m.title);
    o.Set("language", m.language);
    setBigInt(env, o, "seekedTime", m.seekedTime);
    o.Set("disposition", m.disposition);
    setBigInt(env, o, "bitrate", m.bitrate);
    setBigInt(env, o, "bandwidth", m.bandwidth);
    o.Set("description", m.description);
    if (m.type == ZVN_STREAM_VIDEO) {
        o.Set("width", m.width);
        o.Set("height", m.height);
        o.Set("rotate", m.rotate);
        o.Set("displayWidth", m.displayWidth);
        o.Set("displayHeight", m.displayHeight);
        o.Set("avgFps", m.avgFps);
    } else if (m.type == ZVN_STREAM_AUDIO) {
        o.Set("channels", m.channels);
        setBigInt(env, o, "channelLayout", m.channelLayout);
        o.Set("sampleRate", m.sampleRate);
        o.Set("frameSize", m.frameSize);
        o.Set("profile", m.profile);
        o.Set("bitsPerCodedSample", m.bitsPerCodedSample);
    }
    return o;
}

// The record's flag is not passed on to script.
Napi::Object errorInfoToJs(Napi::Env env, const PlayerErrorInfo &e) {
    Napi::Object o = Napi::Object::New(env);
    o.Set("code", e.code);
    o.Set("errorInfo", e.errorInfo);
    return o;
}
