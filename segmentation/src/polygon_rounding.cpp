/*
 * Logs, at the caller's source position, a polygon vertex that is not a number and therefore has
 * no int32 rounding.
 */
#include "segmentation/polygon_rounding.h"

#include "utils/logger.h"

namespace telv::segmentation::watershed_cell_detection::detail {

void log_vertex_without_int(const utils::log::LogSite& site) {
    TELV_LOG_AT_SITE(site, spdlog::level::err,
                     "a polygon vertex is not a number,so it can not be rounded to int32!");
}

}  // namespace telv::segmentation::watershed_cell_detection::detail
