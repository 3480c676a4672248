#pragma once

// Conversions between the JavaScript settings and result objects and the
// add-on's native records. JavaScript thread only.
//
// The readers return false when a JavaScript error is pending (a conversion
// JavaScript refused, a getter that threw, a text holding a NUL character);
// the record must then not be used.

#include <napi.h>

#include "PlayerController.h"
#include "PlayerRecords.h"

bool playerConfigFromJs(Napi::Env env, Napi::Object object, ZVNPlayerConfig &config);
bool logConfigFromJs(Napi::Env env, Napi::Object object, PlayerLogOptions &options);
bool subtitleStyleFromJs(Napi::Env env, Napi::Object object, zvn_subtitle_style &style);
bool diskCacheConfigFromJs(Napi::Env env, Napi::Object object, ZVNDiskCacheConfig &config);
bool videoColorFromJs(Napi::Env env, Napi::Object object, zvn_video_color_adjustment_params &params);

Napi::Object subtitleStyleToJs(Napi::Env env, const zvn_subtitle_style &style);
Napi::Object videoColorToJs(Napi::Env env, const zvn_video_color_adjustment_params &params);
Napi::Object videoParamsToJs(Napi::Env env, const VideoParams &params);
Napi::Object trackInfoToJs(Napi::Env env, const TrackInfo &info);
Napi::Object mediaInfoToJs(Napi::Env env, const MediaInfo &info);
Napi::Object streamMetaToJs(Napi::Env env, const StreamMeta &meta);
Napi::Object errorInfoToJs(Napi::Env env, const PlayerErrorInfo &error);

// A JavaScript String as UTF-8, refused (false) when it holds a NUL character,
// which would cut the text short on its way into the library.
bool textOf(Napi::Value value, std::string &out);
