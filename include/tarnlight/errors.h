// The library's exception types. Each is a plain runtime error carrying a message;
// callers catch them by type, or all together as std::runtime_error.
#pragma once

#include <stdexcept>

namespace tarnlight {

// A parameter or a request that the configuration does not allow.
class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Input data of the wrong size, shape or content.
class DataError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Numerical breakdown or misuse during training.
class TrainError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Training stopped early because the caller's interrupt check asked for it (Ctrl-C). A kind of
// TrainError, so code that handles failed training handles an interrupted one too.
class TrainInterrupted : public TrainError {
 public:
  using TrainError::TrainError;
};

// Model file problems.
class IOError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace tarnlight
