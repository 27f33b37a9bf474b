#pragma once
// A rigid transform with its time and the two frames it relates.
#include <stdexcept>
#include <string>

#include "quor/os/time.h"
#include "quor/tf/linear_math.h"

namespace quor {
namespace tf {

// Locates child_frame_id in frame_id at stamp: maps child coordinates to
// parent coordinates.
class StampedTransform : public Transform {
 public:
  quor::Time stamp;
  std::string frame_id;
  std::string child_frame_id;

  StampedTransform() = default;
  StampedTransform(const Transform& t, const quor::Time& stamp_, const std::string& frame,
                   const std::string& child)
      : Transform(t), stamp(stamp_), frame_id(frame), child_frame_id(child) {}
};

class TransformException : public std::runtime_error {
 public:
  explicit TransformException(const std::string& what) : std::runtime_error(what) {}
};

}  // namespace tf
}  // namespace quor
