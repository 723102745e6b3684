// The pages the daemon answers about itself, outside "/api/v1": its health
// for a load balancer or a supervisor, its metrics for Prometheus. Main
// thread; neither logs.
#pragma once

#include <span>

#include "http/router.h"

// GET /healthz: 200 with {"link":"connected"|"down","database":"ok"|<SQLite's
// message>,"uptime":<seconds>} while the broker link is usable and the
// identity table can be read, else 503 with the same object.
probe_reply healthz_page();

// GET /metrics: the counters and gauges in the Prometheus text format 0.0.4.
// The device count is the last one made (see devices_changed); the page
// itself reads nothing of the table.
probe_reply metrics_page();

// Counts the identity table's records for the metrics, on the main
// connection: once at start, before the daemon serves.
void count_devices_at_start();

// The identity table changed: the metrics' device count is made again, off
// the main thread; until it is done the page shows the previous one.
void devices_changed();

// Both, for the router.
std::span<const probe_row> probe_pages();
