// The errors of the I/O layer that may pass to a caller.
//
// Readers never raise for bad input: they set the Aborting flag with a reason. What may still
// raise is the platform (a file that cannot be opened or created), a writer whose library refuses
// the image, and allocation. Every such error derives from EKvError, so a caller that wants to
// report any of them and go on catches that one base.
#pragma once

#include <stdexcept>

class EKvError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A platform error of the I/O layer (a file that cannot be opened or created).
class TKvIOError : public EKvError {
 public:
  using EKvError::EKvError;
};

// A graphic that cannot be made (raised by writers whose library refuses the image).
class EInvalidGraphic : public EKvError {
 public:
  using EKvError::EKvError;
};
