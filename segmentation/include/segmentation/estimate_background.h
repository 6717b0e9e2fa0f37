#pragma once

#include <cstdint>

#include "core/mat.h"
#include "core/status.h"

namespace telv::segmentation {

// Estimates the slowly varying background of `image` by a grey-level opening with a disc of
// `radius` pixels (the rank filter's discs): `background`, which holds a copy of the image on
// entry, is eroded in place (rank MIN), then dilated back (rank MAX, by_reconstruction false)
// or reconstructed by dilation under the image (by_reconstruction true).
//
// Exclusion, only when max_background is finite and > 0: `mask` is reshaped to the image's
// height x width x 1 and cleared, set to 1 where the eroded background (as double) exceeds
// max_background, and dilated by a disc of 2 * radius; the background is set to -FLT_MAX under
// it before the second step, so that those regions are refilled from their surroundings (the
// dilation leaves -FLT_MAX where the whole disc is excluded). When no pixel exceeds the limit
// the mask is released (emptied). Otherwise the mask is not touched.
//
// image and background: float, one channel, same height and width. queue_buffer: height *
// width int32 entries for the reconstruction, or null (a buffer is then allocated for the
// call). A radius <= 0 or an empty image makes the rank filters refuse (they log it): the
// background then stays as it came and the call succeeds.
//
// Codes: InvalidMatChannel (image channels not 1), MatShapeMismatch (background of another
// shape); both logged, nothing touched. InvalidMatShape when the mask or the temporary queue
// cannot be allocated (logged; the background is then eroded only). Any other refusal of a
// rank filter or of the reconstruction ends the call with that step's code (the step logs
// it): InvalidRankFilterRandius for a radius, or twice the radius for the exclusion's
// dilation, that the rank filter cannot take on this image; the background then holds what
// the steps before left in it.
core::base::Status::ErrorCode estimate_background(const core::mat::ImageMat<float>& image,
                                                  core::mat::ImageMat<float>& background,
                                                  core::mat::ImageMat<std::uint8_t>& mask,
                                                  bool by_reconstruction,
                                                  std::int32_t* queue_buffer, double radius,
                                                  double max_background);

// The same with a mask of its own and no queue buffer; returns the mask (empty when no
// exclusion took place or the call failed, which is logged).
core::mat::ImageMat<std::uint8_t> estimate_background(const core::mat::ImageMat<float>& image,
                                                      core::mat::ImageMat<float>& background,
                                                      bool by_reconstruction, double radius,
                                                      double max_background);

}  // namespace telv::segmentation
