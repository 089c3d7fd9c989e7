#pragma once
// TTag: the base of every tag. Handler lists that other components hook into, communication
// counters, the change/update events and the tag identification; plus the value interfaces
// display controls use to reach a tag without knowing its class.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "core/Component.h"
#include "core/DateTime.h"
#include "core/DateTimeFormat.h"
#include "core/Method.h"
#include "core/Types.h"
#include "tags/Variant.h"

// Scan period in milliseconds, 1 .. 2147483647.
using TRefreshTime = uint32_t;

// A handler in a tag's lists: an object and its method, called with the tag as sender.
using TTagNotifyHandler = TMethod<void(TComponent* Sender)>;
// A plain event (OnValueChangeFirst, OnValueChangeLast, OnUpdate).
using TNotifyEvent = std::function<void(TComponent* Sender)>;
// The deferred change event, with the value captured when the change was notified.
using TASyncValueChangeNotify = std::function<void(TComponent* Sender, const TArrayOfDouble& Value)>;

// A list of object-and-method handlers. A pair is held at most once. Removing an entry moves
// the last entry into its place. The list may be changed by the handlers it is calling: a
// handler removed meanwhile is not called any more, one added meanwhile is called in the same
// walk, and the walk never reads past the list's current end (entries removed during a walk
// are only marked and are taken out when the outermost walk ends).
class TTagNotificationList {
 public:
  // Appends the handler unless the same object-and-method pair is already listed.
  void Add(const TTagNotifyHandler& handler);
  // Removes every entry of the given object.
  void RemoveObject(const void* object);
  // Calls every handler in list order with the given sender.
  void Call(TComponent* sender);
  void Clear();
  int Count() const;
  bool Contains(const TTagNotifyHandler& handler) const;

 private:
  struct Entry {
    TTagNotifyHandler handler;
    bool live = true;
  };
  void Compact();

  // A deque keeps references to its entries valid while handlers append during a walk.
  std::deque<Entry> entries_;
  int walking_ = 0;
  bool dirty_ = false;
};

// A value captured at notification time for the deferred change event.
struct TTagValueCapture {
  virtual ~TTagValueCapture() = default;
};

class TTag : public TComponent {
 public:
  explicit TTag(TComponent* owner = nullptr);
  ~TTag() override;

  // Handler lists (used by block elements, bit tags and display controls).
  void AddReadOkHandler(const TTagNotifyHandler& handler);
  void AddWriteFaultHandler(const TTagNotifyHandler& handler);
  void AddChangeHandler(const TTagNotifyHandler& handler);
  void AddRemovalHandler(const TTagNotifyHandler& handler);
  // Removes every handler of `object` from all four lists.
  void RemoveHandlersOf(const void* object);

  // Communication counters.
  uint32_t CommReadErrors() const { return commReadErrors_; }
  uint32_t CommReadsOK() const { return commReadsOK_; }
  uint32_t CommWriteErrors() const { return commWriteErrors_; }
  uint32_t CommWritesOk() const { return commWritesOk_; }
  void ResetCommCounters();

  // Freshness of the value the tag holds. HasValue is false until the device has delivered a
  // value (a good read, or a write it confirmed); the value is stale while there is none or the
  // latest read failed, and fresh again with the next good read. LastReadResult is the result
  // of the latest read of any kind (ioNone before the first); LastGoodRead the time stamp of
  // the values of the latest good read (0 before the first). Tags that follow another tag
  // (block elements, bit fields) answer for the tag they follow.
  virtual bool HasValue() const { return true; }
  virtual bool IsStale() const { return !HasValue(); }
  virtual TProtocolIOResult LastReadResult() const { return ioNone; }
  virtual TDateTime LastGoodRead() const { return 0; }
  // The values a write of the tag's value can carry to the device (after a fraction is cut
  // toward zero); false when there is no fixed range (floating point, scaled values, strings).
  virtual bool WritableRange(double& Low, double& High) const {
    (void)Low;
    (void)High;
    return false;
  }

  bool AutoRead() const { return autoRead_; }
  bool AutoWrite() const { return autoWrite_; }
  uint32_t PLCRack() const { return plcRack_; }
  uint32_t PLCSlot() const { return plcSlot_; }
  uint32_t PLCStation() const { return plcStation_; }
  uint32_t MemFile_DB() const { return memFile_DB_; }
  uint32_t MemAddress() const { return memAddress_; }
  uint32_t MemSubElement() const { return memSubElement_; }
  uint32_t Size() const { return size_; }
  const std::string& LongAddress() const { return longAddress_; }
  uint32_t MemReadFunction() const { return memReadFunction_; }
  uint32_t MemWriteFunction() const { return memWriteFunction_; }
  uint32_t Retries() const { return retries_; }
  void SetRetries(uint32_t retries) { retries_ = retries; }
  TRefreshTime UpdateTime() const { return updateTime_; }
  TRefreshTime RefreshTime() const { return updateTime_; }

  // A GUID in braced form. It can be assigned only while the tag is being loaded.
  const std::string& TagGUID() const { return tagGUID_; }
  void SetTagGUID(const std::string& guid);

  bool FirstValuePending() const { return firstValuePending_; }

  // Events. OnValueChange is a second name for OnValueChangeLast.
  TNotifyEvent OnValueChangeFirst;
  TNotifyEvent OnValueChangeLast;
  TNotifyEvent& OnValueChange = OnValueChangeLast;
  TASyncValueChangeNotify OnAsyncValueChange;
  TNotifyEvent OnUpdate;

  // Number of handlers in each list (for diagnostics).
  int ChangeHandlerCount() const { return changeHandlers_.Count(); }
  int WriteFaultHandlerCount() const { return writeFaultHandlers_.Count(); }
  int RemovalHandlerCount() const { return removalHandlers_.Count(); }
  int ReadOkHandlerCount() const { return readOkHandlers_.Count(); }

 protected:
  void CountReadOk(uint32_t n);
  void CountReadFault(uint32_t n);
  void CountWriteOk(uint32_t n);
  void CountWriteFault(uint32_t n);
  void NotifyWriteFault();
  void NotifyUpdate();
  // OnValueChangeFirst, change handlers, OnValueChangeLast, then the deferred delivery of the
  // captured value.
  void NotifyChange();

  // Whether a deferred change handler is assigned (OnAsyncValueChange here).
  virtual bool HasDeferredChangeHandler() const;
  // Captures the current value(s); nullptr when there is nothing to deliver.
  virtual std::shared_ptr<TTagValueCapture> CaptureValue();
  // Delivers a capture to the deferred change event.
  virtual void DeliverCapturedValue(const TTagValueCapture& capture);
  // Run by the deferred-call queue: delivers the capture, then drops it.
  void DeferredChangeDelivery(std::shared_ptr<TTagValueCapture> capture);

  // Calls the removal handlers and empties every list (start of destruction).
  void ReleaseHandlers();

  // Fields (the concrete tags' setters write them).
  bool autoRead_ = true;
  bool autoWrite_ = true;
  uint32_t plcRack_ = 0, plcSlot_ = 0, plcStation_ = 0, memFile_DB_ = 0, memAddress_ = 0, memSubElement_ = 0;
  uint32_t size_ = 1;
  std::string longAddress_;
  uint32_t memReadFunction_ = 0, memWriteFunction_ = 0;
  uint32_t retries_ = 1;
  TRefreshTime updateTime_ = 1000;
  std::string tagGUID_;
  bool firstValuePending_ = true;

  uint32_t commReadErrors_ = 0, commReadsOK_ = 0, commWriteErrors_ = 0, commWritesOk_ = 0;

 private:
  TTagNotificationList readOkHandlers_, writeFaultHandlers_, changeHandlers_, removalHandlers_;
  bool handlersReleased_ = false;
};

// A list of doubles captured for the deferred change event (numeric tags and blocks).
struct TDoubleArrayCapture : TTagValueCapture {
  TArrayOfDouble Values;
};

// A new GUID in braced upper-case form, from the system's random source.
std::string NewTagGUID();

// ---------------------------------------------------------------------------------------------
// Interfaces offered by tags. "Offers interface X" is a dynamic_cast to X.

// Sets TagGUID to a newly generated GUID. Every TPLCTag offers it.
class ITagIdentityRebuild {
 public:
  static constexpr const char* GUID = "{5CC728FD-B75F-475E-BDE7-07A862B6B2B6}";
  virtual ~ITagIdentityRebuild() = default;
  virtual void RebuildTagGUID() = 0;
};

// Value access of a tag with a single value (numeric and string tags).
class ITagValueInterface {
 public:
  static constexpr const char* GUID = "{188FEF6D-036D-4B01-A854-421973AA7D58}";
  virtual ~ITagValueInterface() = default;
  // Prefix + the formatted value + Sufix. `Format` is a number mask or a date-time pattern;
  // `FormatDateTimeOptions` are the settings for date-time patterns.
  virtual std::string GetValueAsText(
      const std::string& Prefix, const std::string& Sufix, const std::string& Format,
      const TFormatSettings& FormatDateTimeOptions = TFormatSettings::Default()) const = 0;
  virtual TVariant GetGenericValue() const = 0;
  // Refused values raise Exception("Invalid value!").
  virtual void SetGenericValue(const TVariant& Value) = 0;
  virtual bool IsValidValue(const TVariant& Value) const = 0;
  virtual TDateTime GetValueTimestamp() const = 0;
};

// Numeric value access (single numeric tags, block elements, bit tags).
class INumericTagInterface : public ITagValueInterface {
 public:
  static constexpr const char* GUID = "{F15D0CCC-7C97-4611-A7F4-AD1BEAFA2C96}";
  virtual double GetValue() const = 0;
  virtual void SetValue(double Value) = 0;
  virtual double GetValueRaw() const = 0;
  virtual void SetValueRaw(double Value) = 0;
};

// Text value access (string tags).
class IStringTagInterface : public ITagValueInterface {
 public:
  static constexpr const char* GUID = "{D2CB0A30-B93B-4D8D-BD98-248AE9FC5F22}";
  virtual std::string GetValue() const = 0;
  virtual void SetValue(const std::string& Value) = 0;
};
