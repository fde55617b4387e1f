// The describe-in-context action: the effect's two clips and every parameter on the one page
// "Controls". The declaration is both the user interface and the plug-in's part of the host
// project: the host stores every persistent parameter under its identifier and each instance fetches
// its parameters by these identifiers. Identifiers, labels, defaults and limits come from the two
// schema tables; the option texts and hints are given here. Nothing is caught: a failure of the
// support layer leaves the action and the host sees it failed.

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "install/MachineIdentity.h"
#include "plugin/VelmoraFactoryInternal.h"
#include "presets/ParameterSchema.h"

namespace {

using OFX::BooleanParamDescriptor;
using OFX::ChoiceParamDescriptor;
using OFX::DoubleParamDescriptor;
using OFX::GroupParamDescriptor;
using OFX::ImageEffectDescriptor;
using OFX::IntParamDescriptor;
using OFX::PageParamDescriptor;
using OFX::ParamDescriptor;
using OFX::PushButtonParamDescriptor;
using OFX::StringParamDescriptor;

// Compared with a strict "greater than" when the cache default is chosen, so a machine with
// exactly this much memory counts as a small one.
constexpr uint64_t kLargeMachineBytes = 17179869184ull;  // 16 GiB
// The largest value of a signed 32-bit integer, which gives the hidden counters the whole
// non-negative range to count through.
constexpr int kSignalMaximum = 2147483647;

// The position in the list is the value the host stores: Off is 0, Edit is 1, Protect is 2.
// Reordering the entries or inserting one before the end would change what saved projects mean.
const std::vector<std::string> kRegionOptions = {"Off", "Edit", "Protect"};
// Shared by the mouth and the eye control, so an index means the same for both. New entries belong
// at the end, for the sake of stored values.
const std::vector<std::string> kUhdPixelOptions = {"Automatic", "Warp Source Only"};

// One text for all eight region choices, which differ only in identifier and in the label from the
// table.
const char* const kMaskRegionHint =
    "Off adds nothing to the mask. Edit includes this area. Protect preserves its original pixels, overriding "
    "expansion and overlapping edits. Regions follow source landmarks.";
// Used for both the mouth and the eye smoothing control, so the wording has to fit either.
const char* const kMotionSmoothingHint =
    "Smooths motion introduced by the face edit. 0 keeps existing behavior; 100 applies the strongest smoothing. "
    "Keyframe to vary the amount over time. Preserves source motion and the current expression controls. Uses up "
    "to four frames before and after on settled Full renders, with additional render time. Updates after an "
    "interactive drag settles.";

// Sets the normal, short and long label to the same text, so the name does not depend on which
// length the host picks for its layout.
void Labels(ParamDescriptor& param, const std::string& label) { param.setLabels(label, label, label); }

// Turns a missing table row into an exception, so callers can use the reference without a null
// check. Since nothing here catches it, a misspelt identifier makes the whole describe-in-context
// action fail at once instead of leaving a control without a label or limits.
const velmora::OperationalParameterSpec& Row(const char* id) {
    const velmora::OperationalParameterSpec* row = velmora::FindOperationalParameter(id);
    if (row == nullptr) throw std::logic_error(std::string("no operational row named ") + id);
    return *row;
}

// The page that every non-group parameter joins directly after its declaration.
struct Page {
    // Both members are references into objects the support layer owns. A Page is therefore only
    // good for the duration of the describe call that built it.
    ImageEffectDescriptor& descriptor;
    PageParamDescriptor& page;

    // Group membership and page membership are separate in OFX: setParent puts the parameter into
    // a group, addChild puts it on the page. A null parent leaves it at the top level. The order
    // of these calls is the order of the page's children, which can differ from the order inside a
    // group.
    void Child(ParamDescriptor& param, const GroupParamDescriptor* parent) {
        if (parent != nullptr) param.setParent(*parent);
        page.addChild(param);
    }

    // The group itself does not join the page; only its members do. A null hint is allowed and
    // leaves the hint unset. The returned pointer is what members need as their parent, so a group
    // has to be defined before the first parameter placed in it.
    GroupParamDescriptor* Group(const char* id, const char* label, const char* hint) {
        GroupParamDescriptor* group = descriptor.defineGroupParam(id);
        Labels(*group, label);
        if (hint != nullptr) group->setHint(hint);
        return group;
    }

    // A choice of the operational table; options in index order.
    ChoiceParamDescriptor* Choice(const char* id, const std::vector<std::string>& options, const char* hint,
                                  const GroupParamDescriptor* parent) {
        // The lookup comes before the definition, so an unknown identifier throws before a
        // half-described parameter exists on the host.
        const velmora::OperationalParameterSpec& row = Row(id);
        ChoiceParamDescriptor* param = descriptor.defineChoiceParam(id);
        Labels(*param, row.label);
        if (hint != nullptr) param->setHint(hint);
        // The appended position becomes the option's value, so the list given by the caller and
        // the default in the table row must agree. With the options Off, Standard and Strong, a
        // row default of 1 selects Standard. The empty second argument means that options carry no
        // hint of their own.
        for (const std::string& option : options) param->appendOption(option, "");
        param->setDefault(static_cast<int>(row.defaultValue));
        // Fixed here for every choice instead of being taken from the row, so a choice has one
        // value for the whole clip.
        param->setAnimates(false);
        Child(*param, parent);
        return param;
    }

    // A double of the operational table: both ranges are the row's range.
    DoubleParamDescriptor* Double(const char* id, double increment, const char* hint,
                                  const GroupParamDescriptor* parent) {
        // Fits rows whose slider should span the full accepted range. Face controls and the
        // decoded pixel cache need two different ranges and are therefore declared by hand.
        const velmora::OperationalParameterSpec& row = Row(id);
        DoubleParamDescriptor* param = descriptor.defineDoubleParam(id);
        Labels(*param, row.label);
        if (hint != nullptr) param->setHint(hint);
        param->setDefault(row.defaultValue);
        param->setRange(row.min, row.max);
        param->setDisplayRange(row.min, row.max);
        // An increment of 0 is the caller's way to keep the host's own step; the manual keyframe
        // parameter uses it.
        if (increment > 0.0) param->setIncrement(increment);
        // Unlike choices, integers and booleans, a double takes its animation flag from the table,
        // so whether it can be keyframed is decided there.
        param->setAnimates(row.animates);
        Child(*param, parent);
        return param;
    }

    // The table holds its numbers as floating point, so default and limits are cast, which drops
    // any fraction: 2.9 would become 2. Rows used here should hold whole numbers within the range
    // of int. Animation is always off, whatever the row says.
    IntParamDescriptor* Integer(const char* id, const char* hint, const GroupParamDescriptor* parent) {
        const velmora::OperationalParameterSpec& row = Row(id);
        IntParamDescriptor* param = descriptor.defineIntParam(id);
        Labels(*param, row.label);
        if (hint != nullptr) param->setHint(hint);
        param->setDefault(static_cast<int>(row.defaultValue));
        param->setRange(static_cast<int>(row.min), static_cast<int>(row.max));
        param->setDisplayRange(static_cast<int>(row.min), static_cast<int>(row.max));
        param->setAnimates(false);
        Child(*param, parent);
        return param;
    }

    BooleanParamDescriptor* Boolean(const char* id, const char* hint, const GroupParamDescriptor* parent) {
        const velmora::OperationalParameterSpec& row = Row(id);
        BooleanParamDescriptor* param = descriptor.defineBooleanParam(id);
        Labels(*param, row.label);
        if (hint != nullptr) param->setHint(hint);
        // Any default other than zero counts as true, so a row may hold 1.0 or another non-zero
        // number.
        param->setDefault(row.defaultValue != 0.0);
        param->setAnimates(false);
        Child(*param, parent);
        return param;
    }

    // A read-only status text that the instance fills and shows.
    StringParamDescriptor* Status(const char* id, const char* label, const char* text, const char* hint,
                                  const GroupParamDescriptor* parent) {
        // Label and text come from the caller and not from the operational table, so no row is
        // needed for the identifier. The hint is set without a null check, so it must be given.
        StringParamDescriptor* param = descriptor.defineStringParam(id);
        Labels(*param, label);
        param->setHint(hint);
        param->setStringType(OFX::eStringTypeMultiLine);
        param->setDefault(text);
        param->setAnimates(false);
        // The text describes the current state and is no user setting. It starts hidden, is not
        // saved with the project, causes no render when it changes, leaves no undo step and cannot
        // be edited. Dropping the evaluate setting would make each status update trigger a render.
        param->setIsSecret(true);
        param->setIsPersistant(false);
        param->setEvaluateOnChange(false);
        param->setCanUndo(false);
        param->setEnabled(false);
        Child(*param, parent);
        return param;
    }

    // The button gets no label and joins neither page nor group. It still exists under its
    // identifier, so an instance can fetch it.
    void SecretPushButton(const char* id) { descriptor.definePushButtonParam(id)->setIsSecret(true); }

    // Holds certification state as text. It is not added to the page, and its persistence is left
    // at the OFX default, which saves it with the project. The descriptor is returned so that the
    // caller can set further properties.
    StringParamDescriptor* HiddenRightsString(const char* id) {
        StringParamDescriptor* param = descriptor.defineStringParam(id);
        param->setStringType(OFX::eStringTypeMultiLine);
        param->setDefault("");
        param->setAnimates(false);
        // Writing the text causes no render by itself; the hidden signals are there for that.
        param->setEvaluateOnChange(false);
        // Undo stays on here, in contrast to the status texts and signals, so a change to this
        // text can be taken back by the host's undo.
        param->setCanUndo(true);
        param->setIsSecret(true);
        return param;
    }

    // A hidden integer whose changes are signals to the instance and make the host render again.
    void HiddenSignal(const char* id) {
        IntParamDescriptor* param = descriptor.defineIntParam(id);
        param->setDefault(0);
        // The accepted range leaves room for a long count, while the display range is only nominal
        // because the parameter is never shown as a slider.
        param->setRange(0, kSignalMaximum);
        param->setDisplayRange(0, 1);
        param->setAnimates(false);
        // Not saved, so the value starts again at 0 when a project is loaded, and a change leaves
        // no step in the user's undo history.
        param->setIsPersistant(false);
        param->setEvaluateOnChange(true);
        param->setCanUndo(false);
        param->setIsSecret(true);
    }

    // Label and hint are written at the call, as these buttons have no row in the operational
    // table. A button stores no value, so default, range and animation do not arise.
    void PresetButton(const char* id, const char* label, const char* hint, const GroupParamDescriptor* presets) {
        PushButtonParamDescriptor* button = descriptor.definePushButtonParam(id);
        Labels(*button, label);
        button->setHint(hint);
        Child(*button, presets);
    }

    // Binds both pixel source controls to the one option list; only identifier and hint vary.
    void UhdPixelSource(const char* id, const char* hint, const GroupParamDescriptor* uhd) {
        Choice(id, kUhdPixelOptions, hint, uhd);
    }

    // Addresses the table by position, not by identifier, so the caller's number must match the
    // order of the rows. The index is not checked: moving or inserting rows in the table means
    // adapting the calls. The edge word goes only into the hint, so it has to be kept in step with
    // the row by hand.
    void DetectionCrop(std::size_t row, const char* edge, const GroupParamDescriptor* faceDetection) {
        const velmora::OperationalParameterSpec& spec = velmora::OperationalParameterSchema()[row];
        const std::string hint = std::string("Normalized fraction cropped from the ") + edge +
                                 " edge before face detection. Opposing edges must total less than 1.";
        DoubleParamDescriptor* param = descriptor.defineDoubleParam(spec.id);
        Labels(*param, spec.label);
        param->setHint(hint);
        param->setDefault(spec.defaultValue);
        param->setRange(spec.min, spec.max);
        param->setDisplayRange(spec.min, spec.max);
        param->setIncrement(0.01);
        // Tells the host that the value is a scale factor, which fits a fraction of the frame
        // edge. This type, together with the composed hint, is why the general Double helper is
        // not used.
        param->setDoubleType(OFX::eDoubleTypeScale);
        param->setAnimates(spec.animates);
        Child(*param, faceDetection);
    }
};

// Adds the sentence about typed values only when the accepted range differs from the slider range.
// For a slider of -1 to 1 with hard limits of -2 to 2 it is added; with hard limits of -1 to 1 the
// hint stays at the first sentence.
std::string FaceHint(const velmora::FaceParameterSpec& row) {
    std::string hint = std::string("Velmora ") + row.label + " control";
    // A NaN in either comparison counts as a difference.
    if (!(row.hardMin == row.min) || !(row.hardMax == row.max)) {
        hint += ". Type a numeric value beyond the slider endpoints for additional creative range.";
    }
    return hint;
}

}  // namespace

// Runs in dependency order: clips, the page object, the top controls, the certification, then the
// group shells, and after them the members. A parameter's group is decided by the parent argument
// and not by the section it is written in, so several Temporal and Output controls are declared
// among the UHD ones.
void VelmoraPluginFactory::describeInContext(OFX::ImageEffectDescriptor& descriptor, OFX::ContextEnum) {
    // ---- Clips -------------------------------------------------------------------------------
    OFX::ClipDescriptor* source = descriptor.defineClip("Source");
    // RGB and RGBA are both accepted on input and output, so footage without alpha can be used as
    // it is. A host picks among the components listed here.
    source->addSupportedComponent(OFX::ePixelComponentRGB);
    source->addSupportedComponent(OFX::ePixelComponentRGBA);
    // OFX asks for this on the clip as well as on the effect. Several controls below read
    // neighbouring frames of the source, which needs it.
    source->setTemporalClipAccess(true);
    // Matches the effect-wide setting: the host has to deliver whole frames, not tiles.
    source->setSupportsTiles(false);
    source->setIsMask(false);
    OFX::ClipDescriptor* output = descriptor.defineClip("Output");
    output->addSupportedComponent(OFX::ePixelComponentRGB);
    output->addSupportedComponent(OFX::ePixelComponentRGBA);
    output->setSupportsTiles(false);

    // Every helper call below works through this object, so descriptor and page are named once.
    // The page must be defined before the first parameter joins it.
    Page page{descriptor, *descriptor.definePageParam("Controls")};

    // ---- Top of the page ------------------------------------------------------------------------
    page.Choice("preview_policy", {"Adaptive", "Maximum Quality", "Maximum Responsiveness", "Manual"},
                "Adaptive learns warm decoder latency on this machine. Maximum Quality uses the approved final tier "
                "while moving; Maximum Responsiveness uses Preview, never Economy; Manual uses Manual Preview Tier. "
                "Automatic policies never select Economy. Inference Backend independently forces CPU, CUDA, or Core "
                "ML.",
                nullptr);
    // A single switch over several controls in other groups. As the hint promises that their
    // settings are kept, code that honours it should ignore those values while it is off and not
    // overwrite them.
    page.Boolean("temporal_stabilize",
                 "Off by default, for fast keyframing: Keyframe Stabilizer, Temporal Consistency, Detail Consistency, "
                 "UHD Detail Temporal Denoise, Motion Smoothing, Motion Blur and Frame-Edge Fill stop, and each frame "
                 "renders from itself alone. Their settings are kept. Turn it on before a final render: it applies to "
                 "exports too.",
                 nullptr);

    // ---- Rights certification ---------------------------------------------------------------------
    GroupParamDescriptor* rights = page.Group("group_RightsCertification", "Rights Certification",
                                              "Velmora remains an exact pass-through until this source is certified");
    // Opened explicitly, so the certification status and the notice button are in view without a
    // click.
    rights->setOpen(true);
    // Declared by hand because, unlike the texts made by Status, this one is visible from the
    // start and uses the single label style. Its wording is also given here and not in the table.
    StringParamDescriptor* status = descriptor.defineStringParam("rights_status");
    Labels(*status, "Certification Status");
    status->setStringType(OFX::eStringTypeLabel);
    // This text stands until the instance writes another, so it describes the uncertified state.
    status->setDefault("Certification required - Velmora is bypassed.");
    status->setAnimates(false);
    // Certification state is read afresh instead of from the project: a saved text could claim a
    // certification that no longer holds. Updating it must also neither render nor create an undo
    // step.
    status->setIsPersistant(false);
    status->setEvaluateOnChange(false);
    status->setCanUndo(false);
    status->setEnabled(false);
    page.Child(*status, rights);
    PushButtonParamDescriptor* openNotice = descriptor.definePushButtonParam("rights_open_notice");
    Labels(*openNotice, "Open legal notice");
    openNotice->setHint("Open the complete rights certification notice and attach, export or remove a release form");
    page.Child(*openNotice, rights);

    // Hidden state of the certification: neither page children nor group members.
    BooleanParamDescriptor* checkbox = descriptor.defineBooleanParam("rights_checkbox");
    // Starts unticked and is not saved, so a loaded project never brings back a ticked box. The
    // strings and the decision below are the part that is saved.
    checkbox->setDefault(false);
    checkbox->setAnimates(false);
    checkbox->setIsPersistant(false);
    checkbox->setEvaluateOnChange(false);
    checkbox->setCanUndo(false);
    checkbox->setIsSecret(true);
    page.SecretPushButton("rights_yes");
    page.SecretPushButton("rights_no");
    page.HiddenRightsString("rights_receipt");
    // Persistence is stated outright for the attachment; the other strings rest on the default of
    // the parameter type, which is also to save.
    page.HiddenRightsString("rights_release_attachment")->setIsPersistant(true);
    page.HiddenRightsString("rights_source_identity");
    page.HiddenRightsString("rights_source_locator");
    page.HiddenRightsString("rights_instance_identity");
    page.HiddenRightsString("rights_dismissal_binding");
    IntParamDescriptor* decision = descriptor.defineIntParam("rights_decision");
    // Three values are possible, 0 to 2, and a new instance starts at 0. Persistence is not
    // switched off, so the decision is saved with the project.
    decision->setDefault(0);
    decision->setRange(0, 2);
    decision->setDisplayRange(0, 2);
    decision->setAnimates(false);
    // Changing the decision alone does not make the host render. To bring a new picture on screen,
    // one of the signals below has to change as well.
    decision->setEvaluateOnChange(false);
    decision->setIsSecret(true);
    // These three differ only in name. Each is a separate parameter, so an instance can tell from
    // the changed identifier which signal was raised.
    page.HiddenSignal("rights_epoch");
    page.HiddenSignal("rights_auto_trigger");
    page.HiddenSignal("rights_auto_decision_trigger");

    // ---- Group shells ---------------------------------------------------------------------------
    std::map<std::string, GroupParamDescriptor*> faceGroups;
    // The display names double as map keys, and the face table refers to its groups by exactly
    // these texts. A new group in that table needs an entry here.
    for (const char* name : {"Mouth", "Eyes", "Pose", "Expression", "Fine-Tuning"}) {
        // Only the identifier loses the hyphen: "Fine-Tuning" gives group_FineTuning, while
        // "Mouth" gives group_Mouth. The map key and the label keep the hyphen.
        const std::string id = std::string("group_") + (std::string(name) == "Fine-Tuning" ? "FineTuning" : name);
        const std::string hint = std::string("Velmora ") + name + " controls";
        faceGroups[name] = page.Group(id.c_str(), name, hint.c_str());
    }
    faceGroups.at("Fine-Tuning")->setOpen(false);

    // The remaining shells are defined before their members because each member needs the pointer
    // as its parent. Some groups also receive members from more than one section below, which
    // works only if they already exist.
    GroupParamDescriptor* faceDetection = page.Group("group_FaceDetection", "Face Detection",
                                                     "Choose the actor and constrain the region searched for faces");
    GroupParamDescriptor* temporal =
        page.Group("group_Temporal", "Temporal", "Deterministic timeline temporal consistency controls");
    temporal->setOpen(false);
    GroupParamDescriptor* uhd = page.Group(
        "group_UhdDetail", "UHD Detail",
        "Native source detail and generated mouth and eye detail for faces larger than the 512-pixel neural output");
    uhd->setOpen(false);
    GroupParamDescriptor* performance = page.Group(
        "group_Performance", "Performance", "Per-instance decoded face-region cache and runtime performance controls");
    performance->setOpen(false);
    GroupParamDescriptor* presets =
        page.Group("group_Presets", "Presets", "Save and recall complete Velmora creative and hardware configurations");
    presets->setOpen(false);

    // ---- Face controls ---------------------------------------------------------------------------
    for (const velmora::FaceParameterSpec& row : velmora::FaceParameterSchema()) {
        // Face rows have a layout of their own, with hard limits beside slider limits, so the
        // helpers for operational rows do not apply.
        DoubleParamDescriptor* param = descriptor.defineDoubleParam(row.id);
        // Sets the scripting name to the same text as the identifier, so scripts and the stored
        // project use one name.
        param->setScriptName(row.id);
        Labels(*param, row.label);
        param->setHint(FaceHint(row));
        param->setDefault(row.defaultValue);
        // The hard limits bound what can be typed or keyframed, the display range only the slider.
        // A hard range narrower than the slider would offer positions that the parameter does not
        // accept.
        param->setRange(row.hardMin, row.hardMax);
        param->setDisplayRange(row.min, row.max);
        param->setIncrement(row.increment);
        param->setDoubleType(OFX::eDoubleTypePlain);
        param->setAnimates(true);
        // The at() lookup throws for a group name that is not among the five, so a typing error in
        // the table fails the action instead of silently leaving a control outside its group.
        page.Child(*param, faceGroups.at(row.group));
    }

    // ---- Advanced, with Masking ----------------------------------------------------------------------
    GroupParamDescriptor* advanced = page.Group("group_Advanced", "Advanced", nullptr);
    advanced->setOpen(false);
    // The identifier speaks of the mouth, yet by its hint the Auto option covers every part the
    // edit changes. It takes effect only while the mouth pixel control in the UHD group is on
    // Automatic, so the two have to be read together.
    page.Choice("automatic_mouth_source", {"Auto", "Photographed", "Generated (Legacy)"},
                "Used while Mouth Pixels is Automatic, on settled Full renders with UHD detail active. Auto takes the "
                "shape and shading of every part the edit changes, including eyes, brows and head turns, from UHD "
                "Off's picture, and lines up the photograph's fine detail (pores, stubble, fine lines) with it. A new "
                "mouth opening takes no photographed detail, and lids the edit closes take none from the open eye. "
                "The Keyframe Stabilizer also steadies that detail. Photographed warps the photographed lips and skin "
                "however far the edit stretches them, generating only the new opening and patches the warp cannot "
                "follow. Generated (Legacy) is the older blend of photographed and generated pixels.",
                advanced);
    // The choice belongs to settled and final renders; by its hint interactive previews always use
    // Black. Code that declares needed frames should ask for the extra ones only for Own Face.
    page.Choice("frame_edge_fill", {"Own Face", "Black"},
                "What the face models see past the frame edge when a face crosses it, on settled and final renders. "
                "Own Face shows them the same person from the nearest frame where the whole face is visible, which "
                "keeps the edit steadier near the edge. Black shows them black, and reads no extra frames: use it if "
                "your host slows down because it fetches every frame a render declares. Either way the edited picture "
                "only ever holds pixels from inside the frame, faces away from the edge are not affected, and "
                "interactive previews use Black.",
                advanced);

    GroupParamDescriptor* masking =
        page.Group("group_Masking", "Masking", "Limit where facial edits replace source pixels.");
    // Group takes no parent, so nesting is done here: Masking becomes a subgroup of Advanced. The
    // mask controls then name Masking as their parent and not Advanced.
    masking->setParent(*advanced);
    masking->setOpen(false);
    ChoiceParamDescriptor* maskMode =
        page.Choice("mask_mode", {"Off", "Whole Face", "Custom Regions"},
                    "Whole Face limits replacement to a landmark face mask. Custom Regions lets you edit or protect "
                    "individual areas. Outside the mask, original pixels are preserved.",
                    masking);
    // Makes the host ask for the clip preferences again when the mask mode changes. Mask Output
    // below is registered too, since one of its options delivers premultiplied RGBA. Without this
    // a host could go on using preferences from before the change.
    descriptor.addClipPreferencesSlaveParam(*maskMode);
    ChoiceParamDescriptor* maskOutput = page.Choice(
        "mask_output", {"Full Frame", "Masked Region (Alpha)"},
        "Full Frame composites the edit over the source. Masked Region (Alpha) outputs only the mask area as "
        "premultiplied RGBA and is transparent elsewhere, for compositing over the original or another layer. Expand "
        "/ Contract dilates or erodes the matte and Feather softens its edge before premultiplying; Protect regions "
        "are transparent. Without a detected face the output is fully transparent.",
        masking);
    // Secret sets only the initial state and can be changed later on an instance. Of the Masking
    // controls just the mode starts visible; its dependants all start hidden.
    maskOutput->setIsSecret(true);
    descriptor.addClipPreferencesSlaveParam(*maskOutput);
    // The hint defines the sign: positive grows the mask, negative shrinks it, in percent of face
    // width. At a face width of 400 pixels one step of 0.5 is 2 pixels.
    page.Double("mask_expand", 0.5,
                "Percent of face width. Positive expands (dilates), negative contracts (erodes). Protect regions "
                "always win. Large pose changes may need a wider mask.",
                masking)
        ->setIsSecret(true);
    page.Double("mask_feather", 0.5,
                "Softens the boundary inward, in percent of face width. Pixels beyond the mask remain exactly "
                "original.",
                masking)
        ->setIsSecret(true);
    // The loop relies on the table having a row for each of these identifiers; Row throws on the
    // first one that is missing.
    for (const char* region : {"mask_eye_left", "mask_eye_right", "mask_brows", "mask_nose", "mask_mouth",
                               "mask_cheeks", "mask_jaw", "mask_forehead"}) {
        page.Choice(region, kRegionOptions, kMaskRegionHint, masking)->setIsSecret(true);
    }
    BooleanParamDescriptor* overlay =
        page.Boolean("mask_overlay",
                     "Green shows the allowed replacement area over the source. This visualization appears in output: "
                     "turn it off before final rendering. Not saved in presets or projects.",
                     masking);
    // Hidden at first like the other mask controls. Render on change stays at its default of on,
    // because toggling the overlay alters the picture.
    overlay->setIsSecret(true);
    // Not saved, so a reopened project starts from the table's default and a forgotten overlay
    // does not return with it.
    overlay->setIsPersistant(false);

    // ---- Output (hardware) ------------------------------------------------------------------------------
    GroupParamDescriptor* outputGroup = page.Group("group_Output", "Output", nullptr);
    // A null hint leaves the host's tooltip empty. The order fixes the stored value: Auto is 0 and
    // ACEScct is 4.
    page.Choice("input_encoding", {"Auto", "sRGB", "Rec709 Gamma 2.4", "DaVinci Intermediate", "ACEScct"}, nullptr,
                outputGroup);
    page.Choice("inference_backend", {"Auto", "CPU", "CUDA", "Core ML"},
                "Select Auto, or force CPU/CUDA/Core ML independently of Preview Policy. To force a specific CPU or "
                "CUDA quality route, combine this control with Preview Policy = Manual and Manual Preview Tier = "
                "Economy, Preview, or Full.",
                outputGroup);
    // The accepted device numbers are simply the row's limits. Nothing here asks the machine which
    // devices exist, so a project can hold a number that the current machine lacks.
    page.Integer("gpu_device", nullptr, outputGroup);
    page.Choice("cuda_failure_policy", {"Fail Render", "Fall Back to CPU"},
                "Choose whether explicit CUDA errors fail or retry once on CPU", outputGroup);

    // ---- UHD Detail ------------------------------------------------------------------------------------
    page.Choice("uhd_detail_reprojection", {"Off", "Auto", "Always"},
                "Auto restores native source detail when the selected face crop exceeds 512 output pixels and full "
                "neural quality is requested, fading in by 576 pixels; smaller faces use the standard neural path. "
                "Always applies UHD processing at any face size.",
                uhd);
    // Separate from the on/off choice above it: by the hint a blend of 0 removes the detail
    // residual but keeps the source-based geometry, so it is not the same as switching
    // reprojection off.
    page.Double("uhd_detail_reprojection_blend", 0.01,
                "Scales native source detail: 0 removes the detail residual while preserving source-based edit "
                "geometry; 1 preserves full detail. Set UHD Detail Reprojection to Off to disable source-preserving "
                "reprojection.",
                uhd);
    page.Choice("uhd_detail_temporal_denoise", {"Off", "Standard", "Strong", "Robust"},
                "Motion-compensates and denoises UHD source detail on settled renders: Standard is subtle, Strong uses "
                "two frames on each side, Robust adds median-centered outlier rejection, and Off preserves the "
                "single-frame path",
                uhd);
    page.Choice("generated_feature_detail", {"Off", "Real-ESRGAN"},
                "Real-ESRGAN enhances generated eye pixels and the mouth opening on settled Full renders while UHD "
                "detail is active, never the lips or skin around the mouth. Photographed skin, Warp Source Only "
                "features and protected regions stay unchanged. Uses installed models. Off disables enhancement.",
                uhd);
    // The hint names the path and option texts of another control. If that control is renamed or
    // moved, this text has to change with it.
    page.UhdPixelSource(
        "uhd_mouth_pixels",
        "Applies on settled Full renders while UHD detail is active. Automatic follows Advanced > Automatic Mouth "
        "Source; its default, Auto, takes the shape and shading UHD Off shows and adds the photograph's fine detail. "
        "Warp Source Only deforms the photographed mouth with no generated appearance, even with Generated Feature "
        "Detail Off. When the edit opens the mouth beyond the photograph, the photographed lips are kept and the newly "
        "revealed teeth and interior are generated behind a soft transition. Other unreliable areas stay unwarped. "
        "Warp Source Only also turns Auto off, so the rest of the face renders as with Generated (Legacy).",
        uhd);
    page.UhdPixelSource(
        "uhd_eye_pixels",
        "Applies on settled Full renders while UHD detail is active. With Mouth Pixels on Automatic and Automatic "
        "Mouth Source on Auto, eyes take UHD Off's shape and shading plus photographed fine detail, and lids the edit "
        "closes take none from the open eye. Otherwise Automatic combines photographed and generated eye pixels. Warp "
        "Source Only deforms the photographed eyes with no generated appearance and cannot create eyelid surfaces the "
        "source lacks. On head-pose edits the eyes follow the face around them. An eye whose own edit cannot be "
        "fitted on a frame moves with the face without that edit where the face around it moves evenly; otherwise it "
        "stays unwarped, as other unreliable areas do.",
        uhd);
    // By the hint, 0 also skips the measurement of the footage's grain, so zero is a case of its
    // own and not just the weakest amount.
    page.Double("plate_grain_mix", 0.01,
                "Adds grain matched to the footage over areas the edit generates, such as an opened mouth. 0 adds none "
                "and measures nothing. The footage's own grain on photographed skin is not affected.",
                uhd);
    page.Double("automatic_placement_softness", 0.1,
                "Auto places the photograph's fine detail from the face's real edges, such as the lip line, and fills "
                "in smooth skin from them. This softens the edge between the two. Higher blends more gradually.",
                uhd);
    // A file path type has no helper, so this one is declared by hand. It stays in the
    // description, though hidden, so that projects which stored a path can still load it.
    StringParamDescriptor* pack = descriptor.defineStringParam("generated_detail_model_pack");
    Labels(*pack, "Detail Model Pack");
    pack->setHint("Legacy project model path. Installed generated-detail models take precedence.");
    pack->setStringType(OFX::eStringTypeFilePath);
    // Tells the host that the path names a file to open, not one to create.
    pack->setFilePathExists(true);
    pack->setDefault("");
    pack->setAnimates(false);
    pack->setIsSecret(true);
    page.Child(*pack, uhd);
    // The default text is what the instance replaces with the real availability, and the line is
    // hidden until then.
    page.Status("generated_detail_pack_status", "Detail Status",
                "Real-ESRGAN is used automatically when UHD reprojection is active.",
                "Installed model availability. Model integrity and inference are checked during eligible settled UHD "
                "renders.",
                uhd);

    // Declared among the UHD controls but a member of Temporal, since the parent argument decides.
    // On the page, which follows the order of addition, it comes before the controls of the
    // Temporal section.
    page.Choice("detail_consistency", {"Off", "Standard", "Strong"},
                "Preserves unedited source regions and stabilizes detail on Full renders. When UHD detail is active, "
                "also improves fine-texture placement and stability. Standard uses one neighboring frame on each "
                "side; Strong uses two. Generated Feature Detail receives a final pass after Real-ESRGAN using fixed "
                "reference grids: every two frames for Standard and every four for Strong. References preserve current "
                "shape and lighting and do not depend on playback order. Increases final render time and memory use.",
                temporal);
    // Added here to the Output group, after the UHD controls. In the group it follows the encoding
    // and backend choices; on the page it stands behind the UHD members.
    page.Double("mix", 0.01, nullptr, outputGroup);
    page.Choice("no_face_behavior", {"Pass Through", "Fail Render"}, nullptr, outputGroup);

    // ---- Temporal -----------------------------------------------------------------------------------
    page.Choice("temporal_consistency", {"Off", "Standard", "Strong"},
                "Steadies the face crop's position, size and angle across same-shot frames. Standard and Strong also "
                "keep the edit on the same person for the whole shot and bridge short dropouts, such as a hand passing "
                "the face, fading the edit out and back in over longer ones; the first render in each part of a shot "
                "waits while it is analysed. Off preserves the pre-temporal path",
                temporal);
    // The step of 1 suits a scale that the hint describes as 0 to 100. Whether the amount can be
    // keyframed, as the hint says, depends on the animates flag of the table row.
    page.Double("mouth_motion_smoothing", 1.0, kMotionSmoothingHint, temporal);
    page.Double("eye_motion_smoothing", 1.0, kMotionSmoothingHint, temporal);
    page.Choice("motion_blur", {"Off", "Invented Detail", "Invented Detail and Face"},
                "Blurs content Velmora invents along the footage's own motion, so it matches the camera's shutter "
                "blur. Invented Detail covers UHD generated appearance and Real-ESRGAN detail on faces larger than 512 "
                "pixels; photographed pixels already carry real blur and are never blurred. Invented Detail and Face "
                "also blurs LivePortrait's generated face on standard faces. Reads the adjacent frames on settled Full "
                "renders, with additional render time.",
                temporal);
    page.Double("motion_blur_shutter_angle", 1.0,
                "Virtual shutter for Motion Blur, in degrees: 180 blurs over half of each frame's motion, 360 over all "
                "of it. Match the camera's shutter angle.",
                temporal);
    // By the hint the value 0 means off, so there is no separate switch. The controls after it
    // refine where and when the stabilizer works and do nothing at 0.
    page.Double("keyframe_stabilizer", 1.0,
                "Steadies LivePortrait's generation where the face moves slowly but the mouth and eyes hold still. "
                "LivePortrait renders only keyframes; the frames between take both neighbouring keyframes' "
                "generations, carried along the footage's own motion and cross-faded. Where that motion is uncertain, "
                "the per-frame generation is kept. On by default on faces larger than 512 pixels. 0 is off and "
                "renders fastest; keyframe the amount to lower it where the mouth and eyes move quickly. Settled "
                "renders only.",
                temporal);
    page.Boolean("keyframe_small_faces",
                 "Off, the Keyframe Stabilizer leaves faces of 512 source pixels or smaller alone and fades in up to "
                 "576 pixels, so small faces render as fast as they do with it off. On, it applies to every face, "
                 "which about doubles a small face's render time.",
                 temporal);
    page.Choice("keyframe_region", {"Whole Face", "Eyes", "Mouth", "Eyes and Mouth"},
                "Where the Keyframe Stabilizer applies. The region follows the source features and where the edit "
                "moves them; outside it each frame keeps its own generation. On faces larger than 512 pixels it also "
                "steadies how the edit moves the photographed skin.",
                temporal);
    // This value and the softness below are both percentages of face width, so the region scales
    // with the face instead of staying a fixed number of pixels. Expansion moves the edge outward;
    // softness is measured inward from that edge.
    page.Double("keyframe_region_expand", 0.5,
                "Grows the stabilized region beyond the selected features, as a percentage of face width. Raise it "
                "until the skin around the feature stops wobbling.",
                temporal);
    page.Double("keyframe_region_softness", 0.5,
                "Fades the stabilizer out toward the region's edge, as a percentage of face width measured inward "
                "from the edge.",
                temporal);
    page.Choice("keyframe_placement", {"Every N Frames", "Manual"},
                "Every N Frames places keyframes by Keyframe Interval and Offset. Manual uses the frames where Manual "
                "Keyframes has a keyframe, so keyframes can sit on chosen mouth or eye positions. A frame uses "
                "keyframes up to 24 frames away; farther from any keyframe it keeps its own generation.",
                temporal);
    // Interval and offset are integers and so cannot be animated. That keeps one regular grid for
    // the whole clip: an interval of 6 with an offset of 3 puts keyframes on frames 3, 9 and 15.
    page.Integer("keyframe_interval",
                 "Frames between Keyframe Stabilizer keyframes. Longer intervals are steadier but follow changes in "
                 "expression or lighting more slowly.",
                 temporal);
    page.Integer("keyframe_offset",
                 "First keyframe frame: keyframes fall on frames where (frame - offset) is a multiple of the interval, "
                 "for example every 6 frames starting at frame 3.",
                 temporal);
    // Only the key times matter, so the host's default step applies.
    page.Double("keyframe_manual", 0.0,
                "With Keyframe Placement set to Manual, every keyframe on this parameter is a stabilizer keyframe. "
                "Click its keyframe button at the playhead to add one, click it again on a keyframe to remove it, and "
                "use the arrows to step between them. Only the keyframe positions matter; the value is ignored.",
                temporal);
    // Relates to the Manual placement. It starts hidden with the text for an empty parameter,
    // which is right for a new instance without any keys.
    page.Status("keyframe_status", "Keyframes", "No manual keyframes.",
                "The manual keyframes found on Manual Keyframes, how far each reaches, and any gap too long to "
                "stabilize.",
                temporal);

    // ---- Performance ----------------------------------------------------------------------------------
    const velmora::OperationalParameterSpec& cacheRow = Row("decoded_pixel_cache_mb");
    // Declared by hand because its default depends on the machine and its slider range differs
    // from the accepted range, neither of which Integer can express. Limits and label still come
    // from the table.
    IntParamDescriptor* cache = descriptor.defineIntParam(cacheRow.id);
    Labels(*cache, cacheRow.label);
    cache->setHint(
        "Memory for finished faces, so revisiting a frame or switching a control back is instant. Default 512 MB, or "
        "128 MB on computers with 16 GB of memory or less. 0 disables caching.");
    // The table's default is not used here. A machine with 32 GiB gets 512; one with exactly 16
    // GiB gets 128, as the hint says "16 GB of memory or less". The choice is made on the machine
    // that runs the describe action.
    cache->setDefault(velmora::PhysicalMemoryBytes() > kLargeMachineBytes ? 512 : 128);
    cache->setRange(static_cast<int>(cacheRow.min), static_cast<int>(cacheRow.max));
    // The slider covers 0 to 512 whatever the row allows, so the larger default sits at its right
    // end.
    cache->setDisplayRange(0, 512);
    cache->setAnimates(false);
    // The cache size changes speed and not pixels, so a change need not render the frame again.
    cache->setEvaluateOnChange(false);
    page.Child(*cache, performance);
    // The options are not in order of quality: Preview is 0, Full is 1 and Economy is 2. Code that
    // reads the index has to map it to a tier and must not compare the numbers as if larger meant
    // better.
    page.Choice("manual_preview_tier", {"Preview", "Full", "Economy"},
                "Tier used only when Preview Policy is Manual. Economy is a manual-only G128 override; Preview uses "
                "G256 and Full uses G512. Economy and Preview settle to Full after interaction. An unavailable tier "
                "falls upward to the next approved quality with a diagnostic.",
                performance);
    // Has no table row, so label and hint are set here. The samples it forgets are kept per
    // machine, not in the project, so the button has no value to save or undo.
    PushButtonParamDescriptor* reset = descriptor.definePushButtonParam("reset_adaptive_profile");
    Labels(*reset, "Reset Performance Profile");
    reset->setHint(
        "Forget machine-local latency samples. The next Adaptive interaction starts conservatively and learns again "
        "from warm predictions.");
    page.Child(*reset, performance);

    // ---- Face Detection ------------------------------------------------------------------------------
    page.Choice("face_selection", {"1st Face", "2nd Face", "3rd Face", "4th Face"},
                "Select a face after deterministic largest/centered ordering. With Temporal Consistency Standard or "
                "Strong the face is chosen once, where the shot starts, and followed through the shot; Off chooses on "
                "every frame. If the chosen face is absent, No Face behavior applies.",
                faceDetection);
    // Table rows 12 to 15 must be the left, right, top and bottom crop in this order. A row
    // inserted before them shifts all four and would pair a crop with the wrong edge word. Each
    // row is limited on its own; that opposing edges total less than 1, for example 0.4 and 0.5,
    // cannot be expressed as a range.
    page.DetectionCrop(12, "left", faceDetection);
    page.DetectionCrop(13, "right", faceDetection);
    page.DetectionCrop(14, "top", faceDetection);
    page.DetectionCrop(15, "bottom", faceDetection);
    // The guide is drawn into the rendered picture, so render on change stays on. Unlike the mask
    // overlay it is left persistent, so its state is saved with the project.
    page.Boolean("show_face_detectable_region",
                 "Overlay 50% red on areas excluded from face detection. The guide is suppressed for sequential "
                 "renders; disable it before any single-frame export where you do not want the diagnostic rendered.",
                 faceDetection);

    // ---- Presets ----------------------------------------------------------------------------------------
    ChoiceParamDescriptor* selection = descriptor.defineChoiceParam("preset_selection");
    Labels(*selection, "Preset");
    selection->setHint(
        "Select a built-in or per-user preset, then use Recall Preset to apply it. Built-in preview presets cannot be "
        "replaced or deleted.");
    // Only the built-in entries are known while the effect is described; the user's own presets
    // are a matter for the instance. The placeholder has to stay at index 0, because the default
    // below selects it.
    for (const char* option : {"(No Preset)", "Max Quality Preview", "Max Responsiveness Preview"}) {
        selection->appendOption(option, "");
    }
    selection->setDefault(0);
    selection->setAnimates(false);
    // The list of presets differs from user to user, so a saved index could point at another
    // preset. Selecting an entry also does nothing to the picture until it is recalled, hence no
    // render and no undo step.
    selection->setIsPersistant(false);
    selection->setEvaluateOnChange(false);
    selection->setCanUndo(false);
    page.Child(*selection, presets);
    StringParamDescriptor* name = descriptor.defineStringParam("preset_name");
    Labels(*name, "Preset Name");
    name->setHint("Enter a name to save a new preset or replace one with the same name");
    name->setStringType(OFX::eStringTypeSingleLine);
    name->setDefault("");
    name->setAnimates(false);
    // The name is just input for the save button, so it is neither saved with the project nor a
    // reason to render.
    name->setIsPersistant(false);
    name->setEvaluateOnChange(false);
    name->setCanUndo(false);
    page.Child(*name, presets);
    // The four buttons work on the two fields above: saving takes the typed name, recall and
    // delete take the selected entry. They come after them so that the page reads in the order of
    // use.
    page.PresetButton("preset_save", "Save Preset", "Save or replace the named preset", presets);
    page.PresetButton("preset_recall", "Recall Preset", "Apply the selected preset at the current timeline time",
                      presets);
    page.PresetButton("preset_delete", "Delete Preset",
                      "Delete the selected user preset; built-in presets cannot be deleted", presets);
    page.PresetButton("preset_refresh", "Refresh Presets", "Reload the per-user preset list from disk", presets);

    // ---- Last: the hidden viewer refresh counter ------------------------------------------------------
    IntParamDescriptor* refresh = descriptor.defineIntParam("viewer_refresh_epoch");
    // Carries the same settings as the parameters made by HiddenSignal but is declared on its own
    // as the final parameter. Like them it joins neither page nor group.
    refresh->setDefault(0);
    refresh->setRange(0, kSignalMaximum);
    refresh->setDisplayRange(0, 1);
    refresh->setAnimates(false);
    refresh->setIsPersistant(false);
    refresh->setCanUndo(false);
    refresh->setIsSecret(true);
    // This setting gives the parameter its effect: a new value makes the host evaluate the output
    // again. With it off, a change of the counter would go unnoticed in the viewer.
    refresh->setEvaluateOnChange(true);
}
