// The device's data model: a Root Node on endpoint 0 and an On/Off Light on
// endpoint 1, with the clusters a controller needs to commission and drive
// it, and the application-facing pieces of the On/Off and Identify clusters.
//
// Endpoint 0: Descriptor, Access Control, Basic Information, General
// Commissioning, General Diagnostics, Administrator Commissioning,
// Operational Credentials, Group Key Management.
// Endpoint 1: Identify, Groups, On/Off (Lighting feature, StartUpOnOff),
// Descriptor.
//
// Attributes that survive a restart (OnOff and StartUpOnOff of endpoint 1,
// NodeLabel, Location and LocalConfigDisabled) are kept in the server's
// persistent storage under "g/a/<endpoint>/<cluster>/<attribute>". At start
// the On/Off cluster applies StartUpOnOff to the stored OnOff value.
#pragma once

#include "lib/matter_core/interaction_model.h"

namespace chip {

namespace app::DataModel {
template <typename T>
class Nullable {
public:
    Nullable() = default;
    Nullable(T v) : mValue(v), mHasValue(true) {}
    bool IsNull() const {
        return !mHasValue;
    }
    const T& Value() const {
        return mValue;
    }
    void SetNull() {
        mHasValue = false;
    }
    void SetNonNull(T v) {
        mValue = v;
        mHasValue = true;
    }

private:
    T mValue{};
    bool mHasValue = false;
};
}  // namespace app::DataModel

namespace app::Clusters {

namespace OnOff {
inline constexpr ClusterId Id = 0x0006;
enum class StartUpOnOffEnum : uint8_t { kOff = 0, kOn = 1, kToggle = 2 };
namespace Commands {
inline constexpr CommandId Off = 0x00, On = 0x01, Toggle = 0x02;
}
namespace Attributes {
namespace OnOff {
Status Get(EndpointId endpoint, bool* value);
Status Set(EndpointId endpoint, bool value);
}  // namespace OnOff
namespace StartUpOnOff {
Status Get(EndpointId endpoint, DataModel::Nullable<StartUpOnOffEnum>& value);
Status Set(EndpointId endpoint, StartUpOnOffEnum value);
Status SetNull(EndpointId endpoint);
}  // namespace StartUpOnOff
}  // namespace Attributes
}  // namespace OnOff

namespace Identify {
inline constexpr ClusterId Id = 0x0003;
enum class IdentifyTypeEnum : uint8_t {
    kNone = 0,
    kLightOutput = 1,
    kVisibleIndicator = 2,
    kAudibleBeep = 3,
    kDisplay = 4,
    kActuator = 5
};
enum class EffectIdentifierEnum : uint8_t {
    kBlink = 0x00,
    kBreathe = 0x01,
    kOkay = 0x02,
    kChannelChange = 0x0B,
    kFinishEffect = 0xFE,
    kStopEffect = 0xFF
};
enum class EffectVariantEnum : uint8_t { kDefault = 0 };
}  // namespace Identify

}  // namespace app::Clusters

// Registers the endpoints and clusters with the engine and loads the
// persisted attributes. Called by Server::Init.
namespace app::DataModel {
CHIP_ERROR InitDataModel(PersistentStorageDelegate* storage);
// Forgets the persisted attributes (factory reset).
void EraseDataModel();
}  // namespace app::DataModel

}  // namespace chip

// The On/Off cluster's server, as the application drives it.
class OnOffServer {
public:
    static OnOffServer& Instance();
    // `command`: Off (0), On (1) or Toggle (2).
    chip::Protocols::InteractionModel::Status setOnOffValue(chip::EndpointId endpoint, chip::CommandId command,
                                                            bool initiatedByLevelChange);
    chip::Protocols::InteractionModel::Status getOnOffValue(chip::EndpointId endpoint, bool* currentOnOffValue);
};

// The Identify cluster's application object on one endpoint: the cluster
// calls onIdentifyStart when IdentifyTime starts counting down and
// onIdentifyStop when it reaches 0.
struct Identify {
    using onIdentifyStartCb = void (*)(Identify*);
    using onIdentifyStopCb = void (*)(Identify*);
    using onEffectIdentifierCb = void (*)(Identify*);

    Identify(chip::EndpointId endpoint, onIdentifyStartCb onIdentifyStart, onIdentifyStopCb onIdentifyStop,
             chip::app::Clusters::Identify::IdentifyTypeEnum identifyType,
             onEffectIdentifierCb onEffectIdentifier = nullptr,
             chip::app::Clusters::Identify::EffectIdentifierEnum effectIdentifier =
                 chip::app::Clusters::Identify::EffectIdentifierEnum::kBlink,
             chip::app::Clusters::Identify::EffectVariantEnum effectVariant =
                 chip::app::Clusters::Identify::EffectVariantEnum::kDefault);
    ~Identify();

    chip::EndpointId mEndpoint;
    onIdentifyStartCb mOnIdentifyStart;
    onIdentifyStopCb mOnIdentifyStop;
    chip::app::Clusters::Identify::IdentifyTypeEnum mIdentifyType;
    onEffectIdentifierCb mOnEffectIdentifier;
    chip::app::Clusters::Identify::EffectIdentifierEnum mCurrentEffectIdentifier;
    chip::app::Clusters::Identify::EffectVariantEnum mEffectVariant;
    bool mActive = false;
    Identify* mNext = nullptr;
};
