#pragma once
// The interface every display control implements, so that the security manager (and tools that
// rebind tags) can reach a control without knowing its widget class.

#include <string>

class TPLCTag;

class IHMIInterface {
 public:
  virtual ~IHMIInterface() = default;

  // The security code the control carries (empty: anyone may use it).
  virtual std::string GetSecurityCode() const = 0;
  // Clears the security code and grants access.
  virtual void DropSecurityCode() = 0;
  // Binds the control to a tag, as setting its PLCTag.
  virtual void BindTag(TPLCTag* tag) = 0;
  // The bound tag, or nullptr.
  virtual TPLCTag* BoundTag() const = 0;
  // Lets the control be used (true) or not; the control combines it with its own Enabled.
  virtual void GrantAccess(bool granted) = 0;
};
