// Relay programs read from the parser's events. What a walk of the tree
// looks up, and how it sees it:
//   - a key lookup finds the first pair whose key is that exact text; later
//     pairs of the same key are never looked at;
//   - a lookup in a sequence or a null node finds nothing; in a plain scalar
//     it is the library's fault, which fails the whole load;
//   - validation tests the config items before any program item, each item
//     fully before the next, and stops at the first failure.
// So each item's first failure is worked out when the item ends, and the
// first of those by that order decides. Once the outcome is a failure,
// nothing more is built and what was built is dropped.
//
// Aliases: an anchored node's events are recorded (aliases inside it as
// references, so nothing is expanded ahead of use) and played again where an
// alias stands at a place the checks look into. An alias to a node that is
// still open makes a cycle, whose content is known only once that node ends:
// such a document is read again, recorded whole, and its recording played
// through the checks, every alias then standing for a node that has ended.
// The checks look a few levels deep only and skip whatever nothing looks
// into, so playing a cycle again ends.
#include "programstream.h"

#include <deque>
#include <limits>
#include <utility>

#include <yaml-cpp/anchor.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

namespace quillon::detail {

std::int32_t relayNumber(std::string_view text) {
    if (text.size() < 2 || text.size() > 3 || text[0] != 'k') return 0;
    if (text.size() == 2) return text[1] >= '1' && text[1] <= '9' ? text[1] - '0' : 0;
    return text[1] == '1' && text[2] >= '0' && text[2] <= '6' ? 10 + (text[2] - '0') : 0;
}

namespace {

// Plain decimal text of at most 9 digits, without leading zero or plus sign,
// reads the same through any conversion, so it skips the library's
// stream-based one (the bulk of the time otherwise). Everything else (octal,
// hexadecimal, signs, spaces, overflow) is left to the library.
bool plainDecimal(std::string_view text, std::int32_t& value) {
    std::size_t i = !text.empty() && text[0] == '-' ? 1 : 0;
    const std::size_t digits = text.size() - i;
    if (digits == 0 || digits > 9 || (text[i] == '0' && digits > 1)) return false;
    std::int32_t v = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        v = v * 10 + (text[i] - '0');
    }
    value = text[0] == '-' ? -v : v;
    return true;
}

}  // namespace

bool toInt32(std::string_view text, std::int32_t& value) {
    if (plainDecimal(text, value)) return true;
    return YAML::convert<std::int32_t>::decode(YAML::Node(std::string(text)), value);
}

namespace {

enum class Kind : std::uint8_t { Scalar, Null, Sequence, Map };

// What a node is to the checks, from where it stands.
enum class Slot : std::uint8_t {
    Ignored,  // nothing looks into it
    Root,
    Key,      // a key of a mapping the checks look into
    ConfigSection,
    ConfigItem,
    ConfigBoard,
    ConfigRelays,
    ConfigTimebase,
    ConfigLoop,
    ProgramSection,
    ProgramItem,
    ProgramBoard,
    Instructions,
    Instruction,
    InstKind,
    InstState,
    InstDelay,
    CommandArray,
    Element,
};

constexpr std::size_t kOpen = std::numeric_limits<std::size_t>::max();

// A scalar's text as a node begins: the parser's, valid for the call, or one
// played again from the recording, at its place there.
struct Text {
    std::string_view view;
    std::size_t recordedAt = kOpen;
};

// A looked-up value: undefined until its key is met. A played-again text is
// kept as its place in the recording, never copied: an alias may bring a
// large scalar back to a key that nothing reads, any number of times.
struct Field {
    bool defined = false;
    Kind kind = Kind::Null;
    std::string own;
    std::size_t at = kOpen;
    std::size_t size = 0;

    bool scalar() const { return defined && kind == Kind::Scalar; }
    bool sequence() const { return defined && kind == Kind::Sequence; }
    void set(Kind k, const Text& text) {
        defined = true;
        kind = k;
        at = text.recordedAt;
        size = text.view.size();
        if (at == kOpen) own.assign(text.view);
    }
    std::string_view view(const std::string& recorded) const {
        return at == kOpen ? std::string_view(own) : std::string_view(recorded).substr(at, size);
    }
    void clear() {
        defined = false;
        own.clear();
        at = kOpen;
    }
};

// The first failure of a part of the document: a validation message, or
// the library's fault (a key looked up in a plain scalar).
struct Fault {
    bool found = false;
    bool library = false;
    std::string message;

    void set(std::string text) {
        if (found) return;
        found = true;
        message = std::move(text);
    }
    void setLibrary() {
        if (found) return;
        found = true;
        library = true;
    }
};

// Thrown out of the parser when the document must be recorded whole.
struct Cyclic {};

// An instruction while its board program is read: its step and its number;
// a mask's elements and an "all" state's text wait in their own arrays.
struct Pending {
    Step step;
    std::int32_t value = 0;
    std::uint32_t size = 0;
};

// A recorded event. Scalar: `text` and `value` are its text's place and
// length in the recorded text; a mapping or sequence start: `value` is the
// index of its end; Alias: `value` is the anchor.
struct Recorded {
    enum class Type : std::uint8_t { Scalar, Null, SequenceStart, MapStart, End, Alias };
    std::uint64_t text = 0;
    std::uint32_t value = 0;
    Type type = Type::Null;
};

class ProgramReader final : public YAML::EventHandler {
public:
    // Whole: every event is recorded and none is checked until play().
    explicit ProgramReader(bool whole) : wholeDocument(whole) {}
    StreamedProgram finish();
    void play() { replay(0, recorded.size()); }

    void OnDocumentStart(const YAML::Mark&) override {}
    void OnDocumentEnd() override {}
    void OnNull(const YAML::Mark&, YAML::anchor_t anchor) override {
        recordLeaf(Recorded::Type::Null, nullptr, anchor);
        if (!wholeDocument) node(Kind::Null, {});
    }
    void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t anchor, const std::string& value) override {
        recordLeaf(Recorded::Type::Scalar, &value, anchor);
        if (!wholeDocument) node(Kind::Scalar, Text{value});
    }
    void OnAlias(const YAML::Mark&, YAML::anchor_t anchor) override {
        if (wholeDocument) return record(Recorded::Type::Alias, static_cast<std::uint32_t>(anchor));
        if (anchor >= anchors.size() || anchors[anchor].end == kOpen) throw Cyclic{};
        if (!openAnchors.empty()) record(Recorded::Type::Alias, static_cast<std::uint32_t>(anchor));
        alias(anchor);
    }
    void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor,
                         YAML::EmitterStyle::value) override {
        recordStart(Recorded::Type::SequenceStart, anchor);
        if (!wholeDocument) node(Kind::Sequence, {});
    }
    void OnSequenceEnd() override {
        recordEnd();
        if (!wholeDocument) end();
    }
    void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor, YAML::EmitterStyle::value) override {
        recordStart(Recorded::Type::MapStart, anchor);
        if (!wholeDocument) node(Kind::Map, {});
    }
    void OnMapEnd() override {
        recordEnd();
        if (!wholeDocument) end();
    }

private:
    struct Frame {
        Slot slot;
        bool map;
        bool expectKey = true;
        Slot valueSlot = Slot::Ignored;
        std::uint8_t seen = 0;  // the keys already met, one bit each
    };
    enum class Section : std::uint8_t { Absent, Sequence, Other };

    Slot childSlot() const;
    Slot valueOf(Frame& frame, std::string_view key) const;
    void node(Kind kind, const Text& text);
    void end();
    void completed();
    void alias(std::size_t anchor);
    void replay(std::size_t from, std::size_t to);

    void record(Recorded::Type type, std::uint32_t value = 0);
    void recordLeaf(Recorded::Type type, const std::string* text, YAML::anchor_t anchor);
    void recordStart(Recorded::Type type, YAML::anchor_t anchor);
    void recordEnd();

    void endConfigItem();
    void endProgramItem();
    void endInstruction();
    void element(Kind kind, std::string_view text);
    std::string_view text(const Field& field) const { return field.view(recordedText); }

    bool decided() const { return rootScalar || configSection == Section::Other || programSection == Section::Other; }
    bool configItemsMatter() const { return !decided() && !configFault.found; }
    bool programItemsMatter() const { return configItemsMatter() && !programFault.found; }
    bool building() const { return !failed; }
    void fail();
    bool itemIsMap(Kind kind, Fault& fault, const char* firstKeyMessage);

    const bool wholeDocument;
    std::vector<Frame> frames;
    bool rootSeen = false;
    bool rootScalar = false;
    Section configSection = Section::Absent;
    Section programSection = Section::Absent;
    Fault configFault;
    Fault programFault;
    bool failed = false;  // the outcome is a failure, whatever follows

    // The item under test; items of one kind never nest.
    Field board, relays, timebase, loop;
    Field programBoard, instructions;
    Fault instructionFault;  // of the current program item
    Field kindText, state, delay, commandArray;
    Fault elementFault;
    std::vector<std::int32_t> elements;

    // The current board program's instructions, compact until it ends; in
    // blocks, so that growing never holds two copies at once.
    std::deque<Pending> pending;
    std::deque<std::int32_t> maskValues;
    std::string allStates;

    std::vector<config> configs;
    std::vector<boardprogram> programs;

    // Recording for aliases.
    struct Anchor {
        std::size_t first = 0;
        std::size_t end = kOpen;  // one past the last event
    };
    struct OpenAnchor {
        std::size_t anchor;
        std::size_t depth;
    };
    std::vector<Recorded> recorded;
    std::string recordedText;
    std::vector<Anchor> anchors;
    std::vector<OpenAnchor> openAnchors;
    std::vector<std::size_t> containers;  // per open container of the parser: its recorded start, or kOpen
};

void ProgramReader::fail() {
    if (failed) return;
    failed = true;
    configs = {};
    programs = {};
    pending = {};
    maskValues = {};
    allStates = {};
}

Slot ProgramReader::childSlot() const {
    if (frames.empty()) return rootSeen ? Slot::Ignored : Slot::Root;
    const Frame& f = frames.back();
    if (f.map) {
        if (!f.expectKey) return f.valueSlot;
        return f.slot == Slot::Ignored ? Slot::Ignored : Slot::Key;
    }
    switch (f.slot) {
    case Slot::ConfigSection: return configItemsMatter() ? Slot::ConfigItem : Slot::Ignored;
    case Slot::ProgramSection: return programItemsMatter() ? Slot::ProgramItem : Slot::Ignored;
    case Slot::Instructions:
        return programItemsMatter() && !instructionFault.found ? Slot::Instruction : Slot::Ignored;
    case Slot::CommandArray: return elementFault.found ? Slot::Ignored : Slot::Element;
    default: return Slot::Ignored;
    }
}

Slot ProgramReader::valueOf(Frame& frame, std::string_view key) const {
    auto first = [&frame](int bit, Slot slot) {
        const auto mask = static_cast<std::uint8_t>(1u << bit);
        if ((frame.seen & mask) != 0) return Slot::Ignored;
        frame.seen |= mask;
        return slot;
    };
    switch (frame.slot) {
    case Slot::Root:
        if (key == "config") return first(0, Slot::ConfigSection);
        if (key == "program") return first(1, Slot::ProgramSection);
        break;
    case Slot::ConfigItem:
        if (key == "board") return first(0, Slot::ConfigBoard);
        if (key == "relaynumber") return first(1, Slot::ConfigRelays);
        if (key == "timebase") return first(2, Slot::ConfigTimebase);
        if (key == "loop") return first(3, Slot::ConfigLoop);
        break;
    case Slot::ProgramItem:
        if (key == "board") return first(0, Slot::ProgramBoard);
        if (key == "instructions") return first(1, Slot::Instructions);
        break;
    case Slot::Instruction:
        if (key == "inst") return first(0, Slot::InstKind);
        if (key == "state") return first(1, Slot::InstState);
        if (key == "delay") return first(2, Slot::InstDelay);
        if (key == "commandarray") return first(3, Slot::CommandArray);
        break;
    default: break;
    }
    return Slot::Ignored;
}

// An item of a section must be a mapping: in a scalar the lookup of its
// first key is the library's fault, and anything else fails that key's check.
bool ProgramReader::itemIsMap(Kind kind, Fault& fault, const char* firstKeyMessage) {
    if (kind == Kind::Map) return true;
    if (kind == Kind::Scalar) fault.setLibrary();
    else fault.set(firstKeyMessage);
    fail();
    return false;
}

// A node begins: a scalar or null is whole at once, a container opens a
// frame that ends with it.
void ProgramReader::node(Kind kind, const Text& text) {
    const Slot slot = childSlot();
    if (frames.empty()) rootSeen = true;
    const bool container = kind == Kind::Sequence || kind == Kind::Map;
    Slot opened = Slot::Ignored;  // what the container is to the checks
    switch (slot) {
    case Slot::Ignored: break;
    case Slot::Root:
        // A sequence or null at the top has no `config`; a scalar makes the
        // lookup the library's fault.
        if (kind == Kind::Map) opened = Slot::Root;
        if (kind == Kind::Scalar) {
            rootScalar = true;
            fail();
        }
        break;
    case Slot::Key: {
        Frame& parent = frames.back();
        parent.valueSlot = kind == Kind::Scalar ? valueOf(parent, text.view) : Slot::Ignored;
        break;
    }
    case Slot::ConfigSection:
    case Slot::ProgramSection: {
        Section& section = slot == Slot::ConfigSection ? configSection : programSection;
        section = kind == Kind::Sequence ? Section::Sequence : Section::Other;
        if (section == Section::Sequence) opened = slot;
        else fail();
        break;
    }
    case Slot::ConfigItem:
        if (itemIsMap(kind, configFault, message::kConfigBoard)) {
            opened = slot;
            board.clear();
            relays.clear();
            timebase.clear();
            loop.clear();
        }
        break;
    case Slot::ConfigBoard: board.set(kind, text); break;
    case Slot::ConfigRelays: relays.set(kind, text); break;
    case Slot::ConfigTimebase: timebase.set(kind, text); break;
    case Slot::ConfigLoop: loop.set(kind, text); break;
    case Slot::ProgramItem:
        if (itemIsMap(kind, programFault, message::kProgramBoard)) {
            opened = slot;
            programBoard.clear();
            instructions.clear();
            instructionFault = Fault{};
            pending.clear();
            maskValues.clear();
            allStates.clear();
        }
        break;
    case Slot::ProgramBoard: programBoard.set(kind, text); break;
    case Slot::Instructions:
        instructions.set(kind, {});
        if (kind == Kind::Sequence) opened = slot;
        break;
    case Slot::Instruction:
        if (kind == Kind::Map) {
            opened = slot;
            kindText.clear();
            state.clear();
            delay.clear();
            commandArray.clear();
            elementFault = Fault{};
            elements.clear();
        } else if (kind == Kind::Scalar) {
            instructionFault.setLibrary();
        } else {
            instructionFault.set(message::kInst);
        }
        break;
    case Slot::InstKind: kindText.set(kind, text); break;
    case Slot::InstState: state.set(kind, text); break;
    case Slot::InstDelay: delay.set(kind, text); break;
    case Slot::CommandArray:
        commandArray.set(kind, {});
        if (kind == Kind::Sequence) opened = slot;
        break;
    case Slot::Element: element(kind, text.view); break;
    }
    if (container) frames.push_back(Frame{opened, kind == Kind::Map});
    else completed();
}

void ProgramReader::end() {
    const Slot slot = frames.back().slot;
    frames.pop_back();
    switch (slot) {
    case Slot::ConfigItem: endConfigItem(); break;
    case Slot::ProgramItem: endProgramItem(); break;
    case Slot::Instruction: endInstruction(); break;
    default: break;
    }
    completed();
}

// A mapping's key or value is whole: the next node is the other one.
void ProgramReader::completed() {
    if (frames.empty() || !frames.back().map) return;
    Frame& f = frames.back();
    if (f.expectKey) {
        f.expectKey = false;
    } else {
        f.expectKey = true;
        f.valueSlot = Slot::Ignored;
    }
}

void ProgramReader::element(Kind kind, std::string_view text) {
    std::int32_t value = 0;
    if (kind != Kind::Scalar) elementFault.set(message::kMaskType);
    else if (!toInt32(text, value)) elementFault.set(message::kMaskInt);
    else elements.push_back(value);
}

void ProgramReader::endConfigItem() {
    if (!configItemsMatter()) return;
    if (!board.scalar()) configFault.set(message::kConfigBoard);
    else if (!relays.scalar()) configFault.set(message::kConfigRelays);
    else if (!timebase.scalar()) configFault.set(message::kConfigTimebase);
    else if (text(timebase) != "ms" && text(timebase) != "s")
        configFault.set(message::kTimebaseValue + std::string(text(timebase)));
    else if (!loop.scalar()) configFault.set(message::kConfigLoop);
    if (configFault.found) return fail();
    if (!building()) return;
    // Past validation, a relay count or loop flag the library does not
    // convert fails the load.
    config c;
    bool on = false;
    if (!toInt32(text(relays), c.relaynumber) || !YAML::convert<bool>::decode(YAML::Node(std::string(text(loop))), on))
        return fail();
    c.id = text(board);
    c.timebase = text(timebase);
    c.loop = on;
    configs.push_back(std::move(c));
}

void ProgramReader::endInstruction() {
    if (instructionFault.found) return;
    using StepKind = Step::Kind;
    if (!kindText.scalar()) return instructionFault.set(message::kInst);
    const std::string_view kind = text(kindText);
    Pending p;
    std::uint32_t relay = 0;
    if (kind == "all" || (relay = static_cast<std::uint32_t>(relayNumber(kind))) != 0) {
        if (!state.scalar()) return instructionFault.set(message::stateKey(std::string(kind)));
        const std::string_view value = text(state);
        if (!toInt32(value, p.value)) return instructionFault.set(message::stateInt(std::string(kind)));
        if (relay == 0) {
            p.step.kind = StepKind::All;
            p.step.on = value == "1";
            p.size = static_cast<std::uint32_t>(value.size());
            if (building()) allStates += value;
        } else {
            p.step.kind = StepKind::Relay;
            p.step.relay = static_cast<std::int32_t>(relay);
        }
    } else if (kind == "time") {
        if (!delay.scalar()) return instructionFault.set(message::kDelayKey);
        if (!toInt32(text(delay), p.value)) return instructionFault.set(message::kDelayInt);
        p.step.kind = StepKind::Time;
    } else if (kind == "mask") {
        if (!commandArray.sequence()) return instructionFault.set(message::kMaskKey);
        if (elementFault.found) return instructionFault.set(elementFault.message);
        p.step.kind = StepKind::Mask;
        p.size = static_cast<std::uint32_t>(elements.size());
        if (building()) maskValues.insert(maskValues.end(), elements.begin(), elements.end());
    } else {
        return instructionFault.set(message::kUnknown + std::string(kind));
    }
    if (building()) pending.push_back(p);
}

void ProgramReader::endProgramItem() {
    if (!programItemsMatter()) return;
    if (!programBoard.scalar()) programFault.set(message::kProgramBoard);
    else if (!instructions.sequence()) programFault.set(message::kInstructions);
    else if (instructionFault.found) programFault = instructionFault;
    if (programFault.found) return fail();
    if (!building()) return;
    // Built at its exact size: the records are most of what a large
    // program keeps.
    boardprogram bp;
    bp.id = text(programBoard);
    bp.program.reserve(pending.size());
    bp.steps.reserve(pending.size());
    std::size_t mask = 0, text = 0;
    for (const Pending& p : pending) {
        inst in;
        switch (p.step.kind) {
        case Step::Kind::All:
            in.function = "all";
            in.stringparameter.assign(allStates, text, p.size);
            text += p.size;
            break;
        case Step::Kind::Time:
            in.function = "time";
            in.intparameter = p.value;
            break;
        case Step::Kind::Mask:
            in.function = "mask";
            in.arrayparameter.assign(maskValues.begin() + static_cast<std::ptrdiff_t>(mask),
                                     maskValues.begin() + static_cast<std::ptrdiff_t>(mask + p.size));
            mask += p.size;
            break;
        case Step::Kind::Relay:
            in.function = "k" + std::to_string(p.step.relay);
            in.intparameter = p.value;
            break;
        }
        bp.program.push_back(std::move(in));
        bp.steps.push_back(p.step);
    }
    pending.clear();
    maskValues.clear();
    allStates.clear();
    programs.push_back(std::move(bp));
}

// ---- Aliases -------------------------------------------------------------

void ProgramReader::record(Recorded::Type type, std::uint32_t value) {
    Recorded r;
    r.type = type;
    r.value = value;
    recorded.push_back(r);
}

void ProgramReader::recordLeaf(Recorded::Type type, const std::string* text, YAML::anchor_t anchor) {
    if (!wholeDocument && openAnchors.empty() && anchor == YAML::NullAnchor) return;
    Recorded r;
    r.type = type;
    if (text != nullptr) {
        r.text = recordedText.size();
        r.value = static_cast<std::uint32_t>(text->size());
        recordedText += *text;
    }
    recorded.push_back(r);
    if (anchor == YAML::NullAnchor) return;
    if (anchors.size() <= anchor) anchors.resize(anchor + 1);
    anchors[anchor] = Anchor{recorded.size() - 1, recorded.size()};
}

void ProgramReader::recordStart(Recorded::Type type, YAML::anchor_t anchor) {
    if (!wholeDocument && openAnchors.empty() && anchor == YAML::NullAnchor) {
        containers.push_back(kOpen);
        return;
    }
    containers.push_back(recorded.size());
    record(type);
    if (anchor == YAML::NullAnchor) return;
    if (anchors.size() <= anchor) anchors.resize(anchor + 1);
    anchors[anchor] = Anchor{recorded.size() - 1, kOpen};
    openAnchors.push_back(OpenAnchor{anchor, containers.size()});
}

void ProgramReader::recordEnd() {
    const std::size_t start = containers.back();
    if (start != kOpen) {
        recorded[start].value = static_cast<std::uint32_t>(recorded.size());
        record(Recorded::Type::End);
        if (!openAnchors.empty() && openAnchors.back().depth == containers.size()) {
            anchors[openAnchors.back().anchor].end = recorded.size();
            openAnchors.pop_back();
        }
    }
    containers.pop_back();
}

void ProgramReader::alias(std::size_t anchor) {
    const Anchor& a = anchors[anchor];
    replay(a.first, a.end);
}

void ProgramReader::replay(std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
        const Recorded& r = recorded[i];
        switch (r.type) {
        case Recorded::Type::Scalar:
            node(Kind::Scalar, Text{std::string_view(recordedText).substr(r.text, r.value), r.text});
            break;
        case Recorded::Type::Null: node(Kind::Null, {}); break;
        case Recorded::Type::Alias: alias(r.value); break;
        case Recorded::Type::SequenceStart:
        case Recorded::Type::MapStart:
            node(r.type == Recorded::Type::MapStart ? Kind::Map : Kind::Sequence, {});
            if (frames.back().slot == Slot::Ignored) {
                // Nothing looks into it (only its kind counted): skipped
                // whole, to the end its start names, however often an alias
                // brings it back.
                i = r.value;
                end();
            }
            break;
        case Recorded::Type::End: end(); break;
        }
    }
}

StreamedProgram ProgramReader::finish() {
    StreamedProgram result;
    using Outcome = StreamedProgram::Outcome;
    auto invalid = [&result](const std::string& text) {
        result.outcome = Outcome::Invalid;
        result.message = text;
        return std::move(result);
    };
    if (rootScalar) {
        result.outcome = Outcome::LibraryFault;
        return result;
    }
    if (configSection != Section::Sequence) return invalid(message::kConfigSection);
    if (programSection != Section::Sequence) return invalid(message::kProgramSection);
    for (const Fault* fault : {&configFault, &programFault}) {
        if (!fault->found) continue;
        if (!fault->library) return invalid(fault->message);
        result.outcome = Outcome::LibraryFault;
        return result;
    }
    if (failed) {
        result.outcome = Outcome::LibraryFault;
        return result;
    }
    result.configs = std::move(configs);
    result.programs = std::move(programs);
    return result;
}

}  // namespace

StreamedProgram streamProgram(const std::function<void(const std::function<void(std::istream&)>&)>& input) {
    {
        ProgramReader reader(false);
        try {
            input([&reader](std::istream& in) {
                YAML::Parser parser(in);
                parser.HandleNextDocument(reader);
            });
            return reader.finish();
        } catch (const Cyclic&) {
        }
    }
    ProgramReader reader(true);
    input([&reader](std::istream& in) {
        YAML::Parser parser(in);
        parser.HandleNextDocument(reader);
    });
    reader.play();
    return reader.finish();
}

}  // namespace quillon::detail
