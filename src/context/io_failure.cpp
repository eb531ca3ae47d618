/*
 * Takes the wording of failures from config::io_error, so context errors read like those of the
 * config code.
 */
#include "context/io_failure.h"

#include "config/file_io.h"
#include "core/app_error.h"

namespace orvex::context::detail {

std::string io_text(const std::error_code& ec) { return config::io_error(ec).message(); }

void throw_io(std::string text) { throw AppError::coded(app_error_code::kIo, std::move(text)); }

}  // namespace orvex::context::detail
