// The console's WebSocket clients by client key, so that device answers
// arriving on the MQTT thread reach the page that sent the command.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "http/websocket_session.h"

// Guarded by websocket_mutex: the main thread adds and removes clients, the
// MQTT thread looks them up. Never held while sending.
extern std::mutex websocket_mutex;
extern std::unordered_map<std::string, std::weak_ptr<quenlix::http::websocket_session>>
    websocket_hashmap;

// The event handlers of every console WebSocket: registration, routes and
// greetings, frames to the action dispatcher, clean-up at close.
const quenlix::http::websocket_handlers& console_websocket_handlers();

// Sends `text` as one text frame to `connection` and logs it with "Token" and
// "Password" values masked. Main thread only.
void websocketSend(quenlix::http::websocket_session& connection, std::string_view text);

// `text` with the values of every "Token" and "Password" member replaced by
// asterisks, for log lines. A non-empty value becomes "****" whatever its
// length (an empty one stays empty: it hides nothing). Names match in any
// case; members are found at the top level and in JSON held inside strings,
// in texts cut short, and with string or bare (number) values. Everything
// else is copied as it is.
std::string redact_secrets(std::string_view text);
