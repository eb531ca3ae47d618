// The record writers' helpers under their older visuals names; they live in the kit
// (core/json_record_writer.h), which new code includes directly.
#pragma once

#include "core/json_record_writer.h"

namespace orvex::visuals::detail {

using json::embed;
using json::put_or_null;
using json::put_present;

}  // namespace orvex::visuals::detail
