// The state-file reader and writer.
//
// The input is read twice. As a state file: DecodeState must agree with a
// reference that parses the JSON into a document first and then applies the
// lenient reading rules, and whatever it accepts must write back to a text
// that reads back the same. As a description of a workspace: the record it
// describes must go through EncodeState and DecodeState (now and then through
// StateKeeper and a real file) unchanged, but for bytes that are not UTF-8, which come back as U+FFFD.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "check.h"
#include "tests/support/scratch_dir.h"
#include "workspace/state.h"

bool operator==(const EditorState& a, const EditorState& b) {
    return a.Path == b.Path && a.Modified == b.Modified;
}

namespace {

using json = nlohmann::json;

bool same(const WorkspaceState& a, const WorkspaceState& b) {
    return a.Editors == b.Editors && a.Active == b.Active && a.Logging == b.Logging;
}

struct Reference {
    std::optional<WorkspaceState> state;  // none: the text must not load
    bool ambiguous = false;               // a key repeated in one object, letter case aside
};

// The member of obj whose key is name, letter case aside.
const json* member(const json& obj, std::string_view name) {
    const json* found = nullptr;
    for (auto it = obj.begin(); it != obj.end(); ++it)
        if (utf8::Lower(it.key()) == name)
            found = &it.value();
    return found;
}

bool readText(const json* value, std::string& out) {
    if (value == nullptr || value->is_null())
        return true;
    if (!value->is_string())
        return false;
    out = value->get<std::string>();
    return true;
}

Reference reference(std::string_view text) {
    Reference ref;
    std::vector<std::set<std::string>> keys;
    auto noteKeys = [&](int, json::parse_event_t event, json& parsed) {
        if (event == json::parse_event_t::object_start)
            keys.emplace_back();
        else if (event == json::parse_event_t::object_end)
            keys.pop_back();
        else if (event == json::parse_event_t::key && !keys.back().insert(utf8::Lower(parsed.get<std::string>())).second)
            ref.ambiguous = true;
        return true;
    };
    if (text.starts_with("\xEF\xBB\xBF"))
        return ref;  // the library would skip it; the state file must not have one
    json doc = json::parse(text.begin(), text.end(), noteKeys, /*allow_exceptions=*/false);
    if (doc.is_discarded())
        return ref;

    WorkspaceState state;
    if (doc.is_null()) {
        ref.state = state;
        return ref;
    }
    if (!doc.is_object())
        return ref;
    if (const json* editors = member(doc, "editors"); editors && !editors->is_null()) {
        if (!editors->is_array())
            return ref;
        for (const auto& entry : *editors) {
            EditorState editor;
            if (!entry.is_null()) {
                if (!entry.is_object() || !readText(member(entry, "path"), editor.Path))
                    return ref;
                const json* modified = member(entry, "modified");
                if (modified && !modified->is_null() && !modified->is_boolean())
                    return ref;
                editor.Modified = modified && modified->is_boolean() && modified->get<bool>();
            }
            state.Editors.push_back(editor);
        }
    }
    if (!readText(member(doc, "active"), state.Active))
        return ref;
    if (const json* logging = member(doc, "logging"); logging && !logging->is_null()) {
        if (!logging->is_array())
            return ref;
        for (const auto& entry : *logging) {
            std::string path;
            if (!readText(&entry, path))
                return ref;
            state.Logging.push_back(path);
        }
    }
    ref.state = state;
    return ref;
}

// The written form: UTF-8 throughout, nothing raw that a page would take as
// markup, no line end after the closing brace.
void checkWrittenForm(const std::string& text) {
    FUZZ_CHECK(text.starts_with("{\n  \"editors\": ") && text.ends_with("\n}"), "layout ", fuzzcheck::Quote(text));
    FUZZ_CHECK(fuzzcheck::Sanitized(text) == text, "not UTF-8 ", fuzzcheck::Quote(text));
    FUZZ_CHECK(text.find_first_of("<>&\r") == std::string::npos, "raw character ", fuzzcheck::Quote(text));
    FUZZ_CHECK(text.find("\xE2\x80\xA8") == std::string::npos && text.find("\xE2\x80\xA9") == std::string::npos,
               "raw line separator ", fuzzcheck::Quote(text));
}

WorkspaceState sanitized(WorkspaceState state) {
    for (auto& editor : state.Editors)
        editor.Path = fuzzcheck::Sanitized(editor.Path);
    state.Active = fuzzcheck::Sanitized(state.Active);
    for (auto& path : state.Logging)
        path = fuzzcheck::Sanitized(path);
    return state;
}

WorkspaceState describedBy(fuzzcheck::Bytes& in) {
    WorkspaceState state;
    for (int n = in.Byte() % 4; n > 0; --n)
        state.Editors.push_back({std::string(in.Take(24)), (in.Byte() & 1) != 0});
    state.Active = in.Take(24);
    for (int n = in.Byte() % 4; n > 0; --n)
        state.Logging.emplace_back(in.Take(24));
    return state;
}

// Made at the start, and removed with everything in it when the fuzzer ends.
std::optional<ScratchDir> scratch;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    scratch.emplace();
    if (scratch->Path().empty())
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);

    auto decoded = DecodeState(text);
    auto ref = reference(text);
    if (!ref.ambiguous) {
        FUZZ_CHECK(decoded.has_value() == ref.state.has_value(), "load ", fuzzcheck::Quote(text), ": ",
                   decoded ? std::string("accepted") : decoded.error().message);
        if (decoded)
            FUZZ_CHECK(same(*decoded, *ref.state), "load ", fuzzcheck::Quote(text), " read as ",
                       fuzzcheck::Quote(EncodeState(*decoded)));
    }
    if (decoded) {
        auto written = EncodeState(*decoded);
        checkWrittenForm(written);
        auto again = DecodeState(written);
        FUZZ_CHECK(again && same(*again, *decoded), "reload ", fuzzcheck::Quote(written));
    } else {
        FUZZ_CHECK(!decoded.error().message.empty(), "empty message for ", fuzzcheck::Quote(text));
    }

    fuzzcheck::Bytes in(data, size);
    auto described = describedBy(in);
    auto written = EncodeState(described);
    checkWrittenForm(written);
    auto again = DecodeState(written);
    FUZZ_CHECK(again && same(*again, sanitized(described)), "written ", fuzzcheck::Quote(written));
    if (size > 0 && data[0] % 8 == 0) {  // through a file now and then: it is slow
        StateKeeper keeper(scratch->Path());
        FUZZ_CHECK(keeper.Save(described).has_value(), "save failed");
        auto loaded = keeper.Load();
        FUZZ_CHECK(loaded && same(*loaded, sanitized(described)), "file ", fuzzcheck::Quote(written));
    }
    return 0;
}
