// The node property handlers. Every answer is the codec's: a SET is clamped
// to the node's field and rounded to its step, and the node then holds the
// value the field gives back; a GET reads the field. The codec has one
// Record Gain register but the filter one record-gain node per record
// source: only the node of the selected source reaches it, and the others
// answer from the node cache what they will write when selected. In the
// same way the mono output's one volume field carries the node of the path
// the mono select picks.

#define STR_MODULENAME "AC97 Mixer: "

#include "mixer/props.h"

#include <ksmedia.h>

#include "common/debug.h"
#include "mixer/convert.h"
#include "mixer/mixer.h"

namespace {

// Verbs are tested as bit flags, so one request may match several of them. The order of the tests
// in each handler then decides which verb is served.
constexpr ULONG VERB_GET = KSPROPERTY_TYPE_GET;
constexpr ULONG VERB_SET = KSPROPERTY_TYPE_SET;
constexpr ULONG VERB_BASICSUPPORT = KSPROPERTY_TYPE_BASICSUPPORT;
// Serves twice: as the AccessFlags value of a basic-support answer, and as the mask of verbs the
// mux handler accepts.
constexpr ULONG ACCESS_ALL = VERB_GET | VERB_SET | VERB_BASICSUPPORT;

// The stepped-range answer of a basic-support request, as it lies in the
// client's buffer.
struct STEPPEDRANGE_DESCRIPTION {
    // AccessFlags is the first member of the description, which is why a client that offers a bare
    // ULONG can still be given the access flags.
    KSPROPERTY_DESCRIPTION Description;
    KSPROPERTY_MEMBERSHEADER MembersHeader;
    KSPROPERTY_STEPPING_LONG Stepping;
};
// The client reads these bytes by the kernel-streaming layout, and FillSteppedRange picks its
// answer by comparing ValueSize with these two sizes. Padding or a reordered member would break
// both, so the build stops instead: 40 bytes of description + 16 of members header + 16 of
// stepping = 72.
static_assert(sizeof(KSPROPERTY_DESCRIPTION) == 40, "description layout");
static_assert(sizeof(STEPPEDRANGE_DESCRIPTION) == 72, "stepped range layout");

// The port hands over MajorTarget as a plain interface pointer. It is first taken as the topology
// miniport interface it stands for, and the static_cast then adjusts the address to the whole
// object. A single reinterpret_cast to CAc97Mixer would be wrong as soon as that interface is not
// the first base.
CAc97Mixer* MixerOf(PPCPROPERTY_REQUEST PropertyRequest)
{
    return static_cast<CAc97Mixer*>(reinterpret_cast<PMINIPORTTOPOLOGY>(PropertyRequest->MajorTarget));
}

// Reads the instance data without a size check, so a caller must have verified that InstanceSize
// is at least sizeof(LONG).
LONG ChannelOf(PPCPROPERTY_REQUEST PropertyRequest)
{
    return *(const LONG*)PropertyRequest->Instance;
}

// Fills as much of the stepped-range answer as ValueSize allows: the access
// flags alone, the description, or everything with the members.
void FillSteppedRange(PPCPROPERTY_REQUEST PropertyRequest, ULONG ulVariantType, LONG lMinimum,
                      LONG lMaximum, ULONG ulStep)
{
    // The pointer covers 72 bytes but the buffer may hold as few as 4, so no member may be written
    // before the size test that admits it. Both callers have already refused less than a ULONG.
    auto* pAnswer = (STEPPEDRANGE_DESCRIPTION*)PropertyRequest->Value;
    pAnswer->Description.AccessFlags = ACCESS_ALL;
    // ValueSize goes in as the room offered and comes out as the bytes written: an offer of 4 or
    // 39 gives 4, 40 or 71 gives 40, and 72 or more gives 72.
    if (PropertyRequest->ValueSize < sizeof(KSPROPERTY_DESCRIPTION)) {
        PropertyRequest->ValueSize = sizeof(ULONG);
        return;
    }

    // Names the size of the full answer even when only the description fits, so a client that
    // offered 40 bytes learns to come back with 72.
    pAnswer->Description.DescriptionSize = sizeof(STEPPEDRANGE_DESCRIPTION);
    pAnswer->Description.PropTypeSet.Set = KSPROPTYPESETID_General;
    pAnswer->Description.PropTypeSet.Id = ulVariantType;
    pAnswer->Description.PropTypeSet.Flags = 0;
    pAnswer->Description.MembersListCount = 1;
    pAnswer->Description.Reserved = 0;
    if (PropertyRequest->ValueSize < sizeof(STEPPEDRANGE_DESCRIPTION)) {
        PropertyRequest->ValueSize = sizeof(KSPROPERTY_DESCRIPTION);
        return;
    }

    // From here on the buffer is known to hold the whole structure. The header announces one
    // member, a stepped range, whose bounds follow directly after it.
    pAnswer->MembersHeader.MembersFlags = KSPROPERTY_MEMBER_STEPPEDRANGES;
    pAnswer->MembersHeader.MembersSize = sizeof(KSPROPERTY_STEPPING_LONG);
    pAnswer->MembersHeader.MembersCount = 1;
    pAnswer->MembersHeader.Flags = 0;
    pAnswer->Stepping.SteppingDelta = ulStep;
    pAnswer->Stepping.Reserved = 0;
    pAnswer->Stepping.Bounds.SignedMinimum = lMinimum;
    pAnswer->Stepping.Bounds.SignedMaximum = lMaximum;
    PropertyRequest->ValueSize = sizeof(STEPPEDRANGE_DESCRIPTION);
}

// Volume nodes that take channel 0 alone; the volume handler uses this to refuse channel 1. The
// list is kept by hand and does not consult bMono in the node table. Record-gain nodes are not in
// it, so both of their channels pass this check.
bool IsMonoVolumeNode(ULONG Node)
{
    return Node == WSS_MIC_VOLUME || Node == WSS_3D_VOLUME || Node == WSS_PHONE_VOLUME ||
           Node == WSS_BEEP_VOLUME || Node == WSS_MONO_PCM_VOLUME || Node == WSS_MONO_MIC_VOLUME;
}

// The counterpart for mutes: on these nodes the mute handler refuses channel 1.
bool IsMonoMuteNode(ULONG Node)
{
    return Node == WSS_MIC_MUTE || Node == WSS_3D_MUTE || Node == WSS_PHONE_MUTE ||
           Node == WSS_BEEP_MUTE;
}

// The range test must come first, because the node number comes from the request and would
// otherwise index past the end of MixerNode.
bool IsKind(ULONG Node, MIXERNODEKIND Kind)
{
    return Node < WSS_NODE_COUNT && MixerNode[Node].Kind == Kind;
}

// The volume node of each mono select code (mux input minus 1): the mix,
// or the microphone.
const ULONG MonoSourceNode[MONO_SELECT_INPUTS] = {WSS_MONO_PCM_VOLUME, WSS_MONO_MIC_VOLUME};

// The two nodes that share the mono output's volume field. At a given moment one of them owns it,
// as the mono select decides.
bool IsMonoOutNode(ULONG Node)
{
    return Node == WSS_MONO_PCM_VOLUME || Node == WSS_MONO_MIC_VOLUME;
}

}  // namespace

// Tells whether a node currently owns its codec field or lives in the cache. Nodes outside the
// record-gain and mono-output groups own theirs at all times. For those two groups the select
// field is read from the codec on each call, and a failed read counts as not owning, which sends
// the caller to the cache.
BOOLEAN CAc97Mixer::NodeDrivesCodec(ULONG Node)
{
    DOUT(DBG_MIXER, ("+NodeDrivesCodec"));

    BOOLEAN bDrives = TRUE;
    LONG lSelect = 0;
    if (IsRecordGainNode(Node)) {
        // The left select field speaks for both channels, since the mux handler writes the same
        // code to left and right. The code is checked against 0 to 7 before it indexes the source
        // table.
        bDrives = NT_SUCCESS(ReadBitsFromMixer(AC97CTL_RECORD_SELECT_LEFT, &lSelect)) && lSelect >= 0 &&
                  lSelect < ADC_SELECT_INPUTS && m_RecordSourceNode[lSelect] == Node;
    } else if (IsMonoOutNode(Node)) {
        // The mask keeps the index inside the two-entry table: code 0 picks the mix node, code 1
        // the microphone node.
        bDrives = NT_SUCCESS(ReadBitsFromMixer(AC97CTL_MONO_SELECT, &lSelect)) && MonoSourceNode[lSelect & 1] == Node;
    }

    DOUT(DBG_MIXER, ("-NodeDrivesCodec"));
    return bDrives;
}

// A stereo mute, an AGC and a mux have one field for both channels.
NTSTATUS CAc97Mixer::ReadNodeValue(ULONG Node, LONG Channel, PLONG Value)
{
    DOUT(DBG_MIXER, ("+ReadNodeValue"));

    // Neither Node nor Channel is checked here, and both index arrays. Callers must have validated
    // the node and limited the channel to 0 or 1.
    const MIXERNODE& Entry = MixerNode[Node];
    // Channel 1 has a field of its own on volume nodes alone. A GET of channel 1 on a stereo mute
    // therefore reads the same bit as channel 0.
    Ac97MixerControls Control = (Channel == 1 && Entry.Kind == NODE_VOLUME) ? Entry.Channel1 : Entry.Channel0;
    if (Control == AC97CTL_NONE || !NodeDrivesCodec(Node)) {
        *Value = m_NodeValues[Node][Channel];
        DOUT(DBG_MIXER, ("-ReadNodeValue"));
        return STATUS_SUCCESS;
    }

    // The raw field goes into a local first, so a failed read leaves the caller's value untouched.
    // The conversion runs for every kind of node, not just for volumes.
    LONG lSteps = 0;
    NTSTATUS ntStatus = ReadBitsFromMixer(Control, &lSteps);
    if (NT_SUCCESS(ntStatus))
        *Value = ConvertHwValue(Node, lSteps);

    DOUT(DBG_MIXER, ("-ReadNodeValue"));
    return ntStatus;
}

// Validates in an order that matters: property, verb, buffer sizes, then the channel and node
// those buffers and the request name. A GET goes through ReadNodeValue. A SET is turned into field
// steps and back, and then reaches either the codec and the cache or, for a node whose path is not
// selected, the cache alone.
NTSTATUS PropertyHandler_Volume(PPCPROPERTY_REQUEST PropertyRequest)
{
    DOUT(DBG_MIXER, ("+PropertyHandler_Volume"));

    if (PropertyRequest->PropertyItem->Id != KSPROPERTY_AUDIO_VOLUMELEVEL) {
        DERR(("Volume property handler called but VOLUMELEVEL not requested!"));
        DOUT(DBG_MIXER, ("-PropertyHandler_Volume"));
        return STATUS_INVALID_PARAMETER;
    }

    // Basic support goes first and wins over a GET or SET in the same verb. It has to precede the
    // size tests below, because it needs no instance data and does its own check of the value
    // size.
    if (PropertyRequest->Verb & VERB_BASICSUPPORT) {
        NTSTATUS ntStatus = PropertyHandler_BasicSupport(PropertyRequest);
        if (!NT_SUCCESS(ntStatus))
            DERR(("Support handler failed!"));
        DOUT(DBG_MIXER, ("-PropertyHandler_Volume"));
        return ntStatus;
    }

    if (!(PropertyRequest->Verb & (VERB_GET | VERB_SET))) {
        DERR(("Volume property handler with unknown property!"));
        DOUT(DBG_MIXER, ("-PropertyHandler_Volume"));
        return STATUS_INVALID_PARAMETER;
    }

    if (PropertyRequest->ValueSize < sizeof(LONG)) {
        DERR(("Volume property handler called with an invalid value size!"));
        DOUT(DBG_MIXER, ("-PropertyHandler_Volume"));
        return STATUS_INVALID_PARAMETER;
    }

    // ChannelOf dereferences the instance without looking at its size, so this test has to stand
    // before it.
    if (PropertyRequest->InstanceSize < sizeof(LONG)) {
        DERR(("Volume property handler called with an invalid instance size!"));
        DOUT(DBG_MIXER, ("-PropertyHandler_Volume"));
        return STATUS_INVALID_PARAMETER;
    }

    LONG lChannel = ChannelOf(PropertyRequest);
    // Just 0 (left) and 1 (right) are accepted, since the channel indexes the two-entry rows of
    // the node cache. A channel of -1 is refused as well.
    if (lChannel != 0 && lChannel != 1) {
        DERR(("Volume property handler called for an invalid channel!"));
        DOUT(DBG_MIXER, ("-PropertyHandler_Volume"));
        return STATUS_INVALID_PARAMETER;
    }

    ULONG ulNode = PropertyRequest->Node;
    // Refused without an error trace, unlike the other bad arguments.
    if (lChannel == 1 && IsMonoVolumeNode(ulNode)) {
        DOUT(DBG_MIXER, ("-PropertyHandler_Volume"));
        return STATUS_INVALID_PARAMETER;
    }

    if (!IsKind(ulNode, NODE_VOLUME)) {
        DERR(("Volume property handler called for a node that is no volume (%d)!", (int)ulNode));
        DOUT(DBG_MIXER, ("-PropertyHandler_Volume"));
        return STATUS_INVALID_PARAMETER;
    }

    CAc97Mixer* that = MixerOf(PropertyRequest);
    PLONG pValue = (PLONG)PropertyRequest->Value;

    // GET is tested before SET, so a verb carrying both is answered as a read and writes nothing.
    if (PropertyRequest->Verb & VERB_GET) {
        NTSTATUS ntStatus = that->ReadNodeValue(ulNode, lChannel, pValue);
        if (NT_SUCCESS(ntStatus))
            PropertyRequest->ValueSize = sizeof(LONG);
        DOUT(DBG_MIXER, ("-PropertyHandler_Volume"));
        return ntStatus;
    }

    // The value the field will give back: the request clamped to the
    // field's range and rounded to its step.
    LONG lSteps = that->ConvertWssValue(ulNode, *pValue);
    // Converting the steps back gives the value that goes into the cache. A later GET then answers
    // the same rounded number whether it comes from the cache or from the register.
    LONG lValue = that->ConvertHwValue(ulNode, lSteps);

    // Which record source is selected decides whether a record-gain node
    // reaches the codec; the mux is asked the way a client would ask it.
    ULONG ulInput = 0;
    // Zeroed, so InstanceSize and Instance stay empty. That is enough here, because the mux
    // handler looks at neither.
    PCPROPERTY_REQUEST MuxRequest = {};
    MuxRequest.MajorTarget = PropertyRequest->MajorTarget;
    MuxRequest.Node = WSS_ADC_SELECT;
    MuxRequest.PropertyItem = &PropertiesMux[0];
    MuxRequest.Verb = VERB_GET;
    MuxRequest.ValueSize = sizeof(ulInput);
    MuxRequest.Value = &ulInput;
    // The status is not examined. A failed GET leaves ulInput at 0, so lSource becomes -1 and a
    // record-gain node is handled as not selected: its value is cached and the codec is left
    // alone.
    PropertyHandler_Mux(&MuxRequest);
    // From the 1-based input number to the 0-based select code: input 5 becomes index 4 of
    // m_RecordSourceNode.
    LONG lSource = (LONG)ulInput - 1;

    if (IsRecordGainNode(ulNode) &&
        (lSource < 0 || lSource >= ADC_SELECT_INPUTS || that->m_RecordSourceNode[lSource] != ulNode)) {
        // The value waits here until the mux handler selects this node's source and writes it to
        // Record Gain. Writing it now would change the level of the source that is being recorded.
        that->m_NodeValues[ulNode][lChannel] = lValue;
        DOUT(DBG_MIXER, ("-PropertyHandler_Volume"));
        return STATUS_SUCCESS;
    }

    // Only the selected path's node drives the mono output's level.
    if (IsMonoOutNode(ulNode) && !that->NodeDrivesCodec(ulNode)) {
        // Held back in the same way; a SET on the mono select later writes it to the mono output's
        // field.
        that->m_NodeValues[ulNode][lChannel] = lValue;
        DOUT(DBG_MIXER, ("-PropertyHandler_Volume"));
        return STATUS_SUCCESS;
    }

    // A refused write leaves the node at what the codec still holds.
    const MIXERNODE& Node = MixerNode[ulNode];
    Ac97MixerControls Control = lChannel == 0 ? Node.Channel0 : Node.Channel1;
    NTSTATUS ntStatus = that->WriteBitsToMixer(Control, lSteps);
    if (!NT_SUCCESS(ntStatus)) {
        DERR(("Volume property handler could not get the value!"));
        DOUT(DBG_MIXER, ("-PropertyHandler_Volume"));
        return ntStatus;
    }
    // Updated after the write has succeeded. For a node that shares its field, this entry is also
    // what restores its level when its path is selected again.
    that->m_NodeValues[ulNode][lChannel] = lValue;

    DOUT(DBG_MIXER, ("-PropertyHandler_Volume"));
    return STATUS_SUCCESS;
}

// The instance (the channel) is not looked at: both channels share a range.
NTSTATUS PropertyHandler_BasicSupport(PPCPROPERTY_REQUEST PropertyRequest)
{
    DOUT(DBG_MIXER, ("+PropertyHandler_BasicSupport"));

    if (PropertyRequest->PropertyItem->Id != KSPROPERTY_AUDIO_VOLUMELEVEL) {
        DERR(("Support property handler called but VOLUMELEVEL not requested!"));
        DOUT(DBG_MIXER, ("-PropertyHandler_BasicSupport"));
        return STATUS_INVALID_PARAMETER;
    }

    if (!(PropertyRequest->Verb & VERB_BASICSUPPORT)) {
        DERR(("Support property handler with unknown property!"));
        DOUT(DBG_MIXER, ("-PropertyHandler_BasicSupport"));
        return STATUS_INVALID_PARAMETER;
    }

    if (PropertyRequest->ValueSize < sizeof(ULONG)) {
        DERR(("Support property handler called with an invalid value size!"));
        DOUT(DBG_MIXER, ("-PropertyHandler_BasicSupport"));
        return STATUS_INVALID_PARAMETER;
    }

    // Finds the node's row in the bounds table; a negative row means the node has no bounds, and
    // it must be caught before the row is used as an index.
    int iRow = ControlBoundsRow(PropertyRequest->Node);
    if (iRow < 0) {
        DERR(("Support called with invalid node!"));
        DOUT(DBG_MIXER, ("-PropertyHandler_BasicSupport"));
        return STATUS_INVALID_PARAMETER;
    }

    // The bounds are read on every request, so a changed registry value
    // shows at once.
    const CONTROLBOUNDS& Bounds = WssDefaultControlBounds[iRow];
    LONG lMinimum = Bounds.MinDefault;
    LONG lMaximum = Bounds.MaxDefault;
    LONG lStep = Bounds.StepDefault;
    // The registry is consulted just when the full 72-byte answer fits. The shorter answers carry
    // no bounds, so the defaults are enough to call FillSteppedRange with.
    if (PropertyRequest->ValueSize >= sizeof(STEPPEDRANGE_DESCRIPTION)) {
        PPELK pPelk = MixerOf(PropertyRequest)->m_pPelk;
        pPelk->ReadMixerRegistrySubKey(Bounds.MinName, sizeof(LONG), &lMinimum);
        pPelk->ReadMixerRegistrySubKey(Bounds.MaxName, sizeof(LONG), &lMaximum);
        pPelk->ReadMixerRegistrySubKey(Bounds.StepName, sizeof(LONG), &lStep);
    }

    FillSteppedRange(PropertyRequest, VT_I4, lMinimum, lMaximum, (ULONG)lStep);
    // FillSteppedRange has replaced ValueSize with the number of bytes written, so equality here
    // means the bounds really went out and are worth tracing.
    if (PropertyRequest->ValueSize == sizeof(STEPPEDRANGE_DESCRIPTION)) {
        DOUT(DBG_VSR, ("Node: %d", (int)PropertyRequest->Node));
        DOUT(DBG_VSR, ("  Max 0x%x, Min 0x%x, Step 0x%x", (unsigned)lMaximum, (unsigned)lMinimum,
                       (unsigned)lStep));
    }

    DOUT(DBG_MIXER, ("-PropertyHandler_BasicSupport"));
    return STATUS_SUCCESS;
}

// Serves GET and SET with the same order of checks as the volume handler, but a verb with neither
// of them, basic support included, is refused. The value is a BOOL for the client and one flag in
// the codec.
NTSTATUS PropertyHandler_Mute(PPCPROPERTY_REQUEST PropertyRequest)
{
    DOUT(DBG_MIXER, ("+PropertyHandler_Mute"));

    if (PropertyRequest->PropertyItem->Id != KSPROPERTY_AUDIO_MUTE) {
        DERR(("Mute property handler called but MUTE not requested!"));
        DOUT(DBG_MIXER, ("-PropertyHandler_Mute"));
        return STATUS_INVALID_PARAMETER;
    }

    if (!(PropertyRequest->Verb & (VERB_GET | VERB_SET))) {
        DERR(("Mute property handler with unknown property!"));
        DOUT(DBG_MIXER, ("-PropertyHandler_Mute"));
        return STATUS_INVALID_PARAMETER;
    }

    if (PropertyRequest->InstanceSize < sizeof(LONG)) {
        DERR(("Mute property handler called with an invalid instance size!"));
        DOUT(DBG_MIXER, ("-PropertyHandler_Mute"));
        return STATUS_INVALID_PARAMETER;
    }

    // BOOL is a four-byte integer, not the one-byte BOOLEAN, and the full four bytes are read or
    // written below.
    if (PropertyRequest->ValueSize < sizeof(BOOL)) {
        DERR(("Mute property handler called with an invalid value size!"));
        DOUT(DBG_MIXER, ("-PropertyHandler_Mute"));
        return STATUS_INVALID_PARAMETER;
    }

    LONG lChannel = ChannelOf(PropertyRequest);
    if (lChannel != 0 && lChannel != 1) {
        DERR(("Mute property handler called for an invalid channel!"));
        DOUT(DBG_MIXER, ("-PropertyHandler_Mute"));
        return STATUS_INVALID_PARAMETER;
    }

    ULONG ulNode = PropertyRequest->Node;
    if (lChannel == 1 && IsMonoMuteNode(ulNode)) {
        DOUT(DBG_MIXER, ("-PropertyHandler_Mute"));
        return STATUS_INVALID_PARAMETER;
    }

    if (!IsKind(ulNode, NODE_MUTE)) {
        DERR(("Mute called with invalid node!"));
        DOUT(DBG_MIXER, ("-PropertyHandler_Mute"));
        return STATUS_INVALID_PARAMETER;
    }

    // The 3D node's cache and codec bit hold the enhancement's on state,
    // the inverse of its mute.
    CAc97Mixer* that = MixerOf(PropertyRequest);
    PBOOL pValue = (PBOOL)PropertyRequest->Value;
    // Comparing the flag with this by != flips it for the 3D node alone. Muting 3D: (1 != 0) !=
    // true is false, so 0 is written and the enhancement goes off. Reading that 0 back: (0 != 0)
    // != true is true, so the client sees 1, muted.
    bool bInverted = ulNode == WSS_3D_MUTE;

    if (PropertyRequest->Verb & VERB_GET) {
        LONG lState = 0;
        NTSTATUS ntStatus = that->ReadNodeValue(ulNode, lChannel, &lState);
        if (NT_SUCCESS(ntStatus)) {
            *pValue = ((lState != 0) != bInverted) ? 1 : 0;
            PropertyRequest->ValueSize = sizeof(BOOL);
        }
        DOUT(DBG_MIXER, ("-PropertyHandler_Mute"));
        return ntStatus;
    }

    // A stereo line has one mute bit: both channels take its value.
    LONG lFlag = ((*pValue != 0) != bInverted) ? 1 : 0;
    // Channel0's control is used whichever channel was named, so muting the right side of a stereo
    // line mutes the left side too.
    NTSTATUS ntStatus = that->WriteBitsToMixer(MixerNode[ulNode].Channel0, lFlag);
    if (!NT_SUCCESS(ntStatus)) {
        DERR(("Mute property handler could not set the value!"));
        DOUT(DBG_MIXER, ("-PropertyHandler_Mute"));
        return ntStatus;
    }
    // Both entries follow the shared bit, so the cache agrees with the codec for either channel.
    that->m_NodeValues[ulNode][0] = lFlag;
    that->m_NodeValues[ulNode][1] = lFlag;

    DOUT(DBG_MIXER, ("-PropertyHandler_Mute"));
    return STATUS_SUCCESS;
}

// Handles the on/off nodes that the table marks as AGC. It follows the mute handler's pattern
// without the inversion: GET reads through ReadNodeValue, SET writes the node's single control.
NTSTATUS PropertyHandler_Agc(PPCPROPERTY_REQUEST PropertyRequest)
{
    DOUT(DBG_MIXER, ("+PropertyHandler_Agc"));

    if (PropertyRequest->PropertyItem->Id != KSPROPERTY_AUDIO_AGC) {
        DERR(("Agc property handler called but AGC not requested!"));
        DOUT(DBG_MIXER, ("-PropertyHandler_Agc"));
        return STATUS_INVALID_PARAMETER;
    }

    if (!(PropertyRequest->Verb & (VERB_GET | VERB_SET))) {
        DERR(("Agc property handler with unknown property!"));
        DOUT(DBG_MIXER, ("-PropertyHandler_Agc"));
        return STATUS_INVALID_PARAMETER;
    }

    if (PropertyRequest->InstanceSize < sizeof(LONG)) {
        DERR(("Agc property handler called with an invalid instance size!"));
        DOUT(DBG_MIXER, ("-PropertyHandler_Agc"));
        return STATUS_INVALID_PARAMETER;
    }

    if (PropertyRequest->ValueSize < sizeof(BOOL)) {
        DERR(("Agc property handler called with an invalid value size!"));
        DOUT(DBG_MIXER, ("-PropertyHandler_Agc"));
        return STATUS_INVALID_PARAMETER;
    }

    LONG lChannel = ChannelOf(PropertyRequest);
    if (lChannel != 0 && lChannel != 1) {
        DERR(("Agc property handler called for an invalid channel!"));
        DOUT(DBG_MIXER, ("-PropertyHandler_Agc"));
        return STATUS_INVALID_PARAMETER;
    }

    ULONG ulNode = PropertyRequest->Node;
    // These two nodes have one channel, so a request for channel 1 is turned down before the kind
    // is checked.
    if (lChannel == 1 && (ulNode == WSS_MIC_BOOST || ulNode == WSS_MIC_ALTERNATE)) {
        DOUT(DBG_MIXER, ("-PropertyHandler_Agc"));
        return STATUS_INVALID_PARAMETER;
    }

    if (!IsKind(ulNode, NODE_AGC)) {
        DERR(("Agc property handler called with invalid node!"));
        DOUT(DBG_MIXER, ("-PropertyHandler_Agc"));
        return STATUS_INVALID_PARAMETER;
    }

    CAc97Mixer* that = MixerOf(PropertyRequest);
    PBOOL pValue = (PBOOL)PropertyRequest->Value;

    if (PropertyRequest->Verb & VERB_GET) {
        LONG lState = 0;
        NTSTATUS ntStatus = that->ReadNodeValue(ulNode, lChannel, &lState);
        if (NT_SUCCESS(ntStatus)) {
            *pValue = lState;
            PropertyRequest->ValueSize = sizeof(BOOL);
        }
        DOUT(DBG_MIXER, ("-PropertyHandler_Agc"));
        return ntStatus;
    }

    // Any nonzero BOOL becomes 1. A client may pass a value such as 2, whose lowest bit is clear,
    // so the raw number must not reach the bit field.
    LONG lFlag = *pValue != 0 ? 1 : 0;
    NTSTATUS ntStatus = that->WriteBitsToMixer(MixerNode[ulNode].Channel0, lFlag);
    if (!NT_SUCCESS(ntStatus)) {
        DERR(("Agc property handler could not set the value!"));
        DOUT(DBG_MIXER, ("-PropertyHandler_Agc"));
        return ntStatus;
    }
    that->m_NodeValues[ulNode][lChannel] = lFlag;

    DOUT(DBG_MIXER, ("-PropertyHandler_Agc"));
    return STATUS_SUCCESS;
}

// The mux value is the 1-based input number; the cache keeps the select
// code, input minus 1. A SET that names no input of the mux is refused and
// changes nothing. Basic support answers the inputs as a stepped range of
// unsigned values from 1 to the input count.
NTSTATUS PropertyHandler_Mux(PPCPROPERTY_REQUEST PropertyRequest)
{
    DOUT(DBG_MIXER, ("+PropertyHandler_Mux"));

    if (PropertyRequest->PropertyItem->Id != KSPROPERTY_AUDIO_MUX_SOURCE) {
        DERR(("Mux property handler called but MUX_SOURCE not requested!"));
        DOUT(DBG_MIXER, ("-PropertyHandler_Mux"));
        return STATUS_INVALID_PARAMETER;
    }

    if (!(PropertyRequest->Verb & ACCESS_ALL)) {
        DERR(("Mux property handler with unknown property!"));
        DOUT(DBG_MIXER, ("-PropertyHandler_Mux"));
        return STATUS_INVALID_PARAMETER;
    }

    // Four bytes are enough for each verb: a GET or SET moves one ULONG, and basic support can
    // answer with the access flags alone.
    if (PropertyRequest->ValueSize < sizeof(ULONG)) {
        DERR(("Mux property handler called with an invalid value size!"));
        DOUT(DBG_MIXER, ("-PropertyHandler_Mux"));
        return STATUS_INVALID_PARAMETER;
    }

    ULONG ulNode = PropertyRequest->Node;
    LONG lInputs;
    // The node alone sets the limit on inputs. No instance is read, because a mux has one value
    // and no channel.
    if (ulNode == WSS_MONO_SELECT) {
        lInputs = MONO_SELECT_INPUTS;
    } else if (ulNode == WSS_ADC_SELECT) {
        lInputs = ADC_SELECT_INPUTS;
    } else {
        DERR(("Mux property handler called with invalid node (%d)!", (int)ulNode));
        DOUT(DBG_MIXER, ("-PropertyHandler_Mux"));
        return STATUS_INVALID_PARAMETER;
    }

    CAc97Mixer* that = MixerOf(PropertyRequest);
    PULONG pValue = (PULONG)PropertyRequest->Value;

    // Here GET comes first, then SET, and basic support is what remains. The volume handler, by
    // contrast, tests basic support first.
    if (PropertyRequest->Verb & VERB_GET) {
        LONG lSelect = 0;
        NTSTATUS ntStatus = that->ReadNodeValue(ulNode, 0, &lSelect);
        if (NT_SUCCESS(ntStatus)) {
            *pValue = (ULONG)(lSelect + 1);
            PropertyRequest->ValueSize = sizeof(ULONG);
        }
        DOUT(DBG_MIXER, ("-PropertyHandler_Mux"));
        return ntStatus;
    }

    // The verb mask above let through GET, SET or basic support, and GET has returned, so a verb
    // without SET must be basic support.
    if (!(PropertyRequest->Verb & VERB_SET)) {
        // For the record mux this answers 1 to 8 in steps of 1, for the mono mux 1 to 2.
        // FillSteppedRange sets ValueSize itself.
        FillSteppedRange(PropertyRequest, VT_UI4, 1, lInputs, 1);
        DOUT(DBG_MIXER, ("-PropertyHandler_Mux"));
        return STATUS_SUCCESS;
    }

    ULONG ulInput = *pValue;
    // The comparison is unsigned, so a client's -1 arrives as a huge number and fails the upper
    // limit, while 0 fails the lower one. Past this point lSelect is a valid index for the source
    // tables below.
    if (ulInput < 1 || ulInput > (ULONG)lInputs) {
        DERR(("Mux property handler called with an invalid input (%u)!", (unsigned)ulInput));
        DOUT(DBG_MIXER, ("-PropertyHandler_Mux"));
        return STATUS_INVALID_PARAMETER;
    }

    LONG lSelect = (LONG)ulInput - 1;
    that->m_NodeValues[ulNode][0] = lSelect;
    const MIXERNODE& Node = MixerNode[ulNode];
    // A mux has a select field per channel but one value, so the same code goes to both.
    // NodeDrivesCodec relies on this when it reads just the left one.
    NTSTATUS ntStatus = that->WriteBitsToMixer(Node.Channel0, lSelect);
    if (!NT_SUCCESS(ntStatus)) {
        DERR(("Mux property handler could not set channel one!"));
        DOUT(DBG_MIXER, ("-PropertyHandler_Mux"));
        return ntStatus;
    }
    ntStatus = that->WriteBitsToMixer(Node.Channel1, lSelect);
    if (!NT_SUCCESS(ntStatus)) {
        DERR(("Mux property handler could not set channel two!"));
        DOUT(DBG_MIXER, ("-PropertyHandler_Mux"));
        return ntStatus;
    }

    // The new source's record-gain node takes over the codec's Record Gain,
    // each channel with its own value.
    if (ulNode == WSS_ADC_SELECT) {
        // Input 3, for example, gives code 2, and m_RecordSourceNode[2] names the node whose
        // cached left and right values are loaded next. Without these writes the register would
        // keep the previous source's gain, and a GET on the new node would report it as its own.
        ULONG ulSourceNode = that->m_RecordSourceNode[lSelect];
        ntStatus = that->WriteBitsToMixer(
            AC97CTL_RECORD_GAIN_LEFT, that->ConvertWssValue(ulSourceNode, that->m_NodeValues[ulSourceNode][0]));
        if (!NT_SUCCESS(ntStatus)) {
            DERR(("Mux property handler could not set channel one!"));
            DOUT(DBG_MIXER, ("-PropertyHandler_Mux"));
            return ntStatus;
        }
        ntStatus = that->WriteBitsToMixer(
            AC97CTL_RECORD_GAIN_RIGHT, that->ConvertWssValue(ulSourceNode, that->m_NodeValues[ulSourceNode][1]));
        if (!NT_SUCCESS(ntStatus)) {
            DERR(("Mux property handler could not set channel two!"));
            DOUT(DBG_MIXER, ("-PropertyHandler_Mux"));
            return ntStatus;
        }
    }

    // The newly selected path's volume node takes over the mono output.
    if (ulNode == WSS_MONO_SELECT) {
        // Input 2 gives code 1, the microphone path, so WSS_MONO_MIC_VOLUME supplies the level.
        // One write is enough, as the mono output has a single volume field and its nodes use
        // channel 0.
        ULONG ulSourceNode = MonoSourceNode[lSelect];
        ntStatus = that->WriteBitsToMixer(AC97CTL_MONO_OUT_VOLUME,
                                          that->ConvertWssValue(ulSourceNode, that->m_NodeValues[ulSourceNode][0]));
        if (!NT_SUCCESS(ntStatus)) {
            DERR(("Mux property handler could not set channel one!"));
            DOUT(DBG_MIXER, ("-PropertyHandler_Mux"));
            return ntStatus;
        }
    }

    DOUT(DBG_MIXER, ("-PropertyHandler_Mux"));
    return STATUS_SUCCESS;
}

// Reports a constant: the mixing is done by the codec hardware, not by the host processor. The
// node is not examined, and GET is the one verb accepted.
NTSTATUS PropertyHandler_CpuResources(PPCPROPERTY_REQUEST PropertyRequest)
{
    DOUT(DBG_MIXER, ("+PropertyHandler_CpuResources"));

    if (PropertyRequest->PropertyItem->Id != KSPROPERTY_AUDIO_CPU_RESOURCES) {
        DERR(("CpuResources property handler called but CPU_RESOURCES"));
        DERR(("not requested!"));
        DOUT(DBG_MIXER, ("-PropertyHandler_CpuResources"));
        return STATUS_INVALID_PARAMETER;
    }

    if (!(PropertyRequest->Verb & VERB_GET)) {
        DERR(("CpuResources property handler called without GET!"));
        DOUT(DBG_MIXER, ("-PropertyHandler_CpuResources"));
        return STATUS_INVALID_PARAMETER;
    }

    // A short buffer gets STATUS_BUFFER_TOO_SMALL here, where the other handlers answer
    // STATUS_INVALID_PARAMETER.
    if (PropertyRequest->ValueSize < sizeof(ULONG)) {
        DERR(("CpuResources property handler called with an invalid value size!"));
        DOUT(DBG_MIXER, ("-PropertyHandler_CpuResources"));
        return STATUS_BUFFER_TOO_SMALL;
    }

    *(PULONG)PropertyRequest->Value = KSAUDIO_CPU_RESOURCES_NOT_HOST_CPU;
    PropertyRequest->ValueSize = sizeof(ULONG);

    DOUT(DBG_MIXER, ("-PropertyHandler_CpuResources"));
    return STATUS_SUCCESS;
}
