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
probe_reply metrics_page();

// Both, for the router.
std::span<const probe_row> probe_pages();
