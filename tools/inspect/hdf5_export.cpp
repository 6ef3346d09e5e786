/*
 * Exports an event file, or a run folder of recordings, histograms and a run summary, into one
 * HDF5 file. Exporter opens the output and streams each event file's energy records through
 * ScanBuffer into EventWriter, which appends them to one chunked, compressed events dataset. It
 * then adds each saved histogram as a group under histograms and the summary's keys as root
 * attributes. Finish flushes the last rows, attaches the per-file lists to the events dataset and
 * flushes the file. Id owns each HDF5 handle so it is closed on every return path, and ExportHdf5
 * removes the output whenever the export fails.
 */
#include "hdf5_export.h"

#include "json_read.h"
#include "mapped_file.h"
#include "record_files.h"
#include "run_check.h"

#include <hdf5.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <system_error>
#include <tuple>

namespace fs = std::filesystem;

namespace {

using simdjson::dom::element;

// Owns one HDF5 identifier.
class Id
{
public:
    using Close = herr_t (*)(hid_t);
    Id() = default;
    Id(hid_t id, Close close) : m_id(id), m_close(close) {}
    ~Id() { Reset(); }
    Id(const Id&) = delete;
    Id& operator=(const Id&) = delete;
    // Moving hands over the handle and leaves the source invalid, so only one Id ever closes a
    // given identifier.
    Id(Id&& other) noexcept : m_id(other.m_id), m_close(other.m_close) { other.m_id = H5I_INVALID_HID; }
    Id& operator=(Id&& other) noexcept
    {
        if (this != &other) {
            Reset();
            m_id = other.m_id;
            m_close = other.m_close;
            other.m_id = H5I_INVALID_HID;
        }
        return *this;
    }

    hid_t get() const { return m_id; }
    bool ok() const { return m_id >= 0; }
    // Closes only a valid identifier that has a close function, then marks this Id invalid, so a
    // second Reset, or a Reset on a default Id, does nothing.
    void Reset()
    {
        if (m_id >= 0 && m_close != nullptr)
            m_close(m_id);
        m_id = H5I_INVALID_HID;
    }

private:
    hid_t m_id = H5I_INVALID_HID;
    Close m_close = nullptr;
};

// Each factory pairs an identifier with its kind's close call. A negative id from a failed create
// gives an Id whose ok() is false and whose Reset closes nothing.
Id Type(hid_t id) { return Id(id, H5Tclose); }
Id Space(hid_t id) { return Id(id, H5Sclose); }
Id Plist(hid_t id) { return Id(id, H5Pclose); }
Id Dataset(hid_t id) { return Id(id, H5Dclose); }
Id Group(hid_t id) { return Id(id, H5Gclose); }
Id Attribute(hid_t id) { return Id(id, H5Aclose); }

// One event record in memory; the file holds it packed (21 bytes, little-endian).
struct Row
{
    std::uint64_t timestamp;
    std::uint32_t channel;
    std::uint32_t energy_raw;
    std::uint32_t energy_low;
    std::uint8_t flags;
};

// The names of the CSV columns, then the two fields only the binary form keeps.
Id RowType(bool file)
{
    // The file type packs the fields at offsets 0, 8, 12, 16 and 20 (21 bytes), while the memory
    // type follows Row's own offsets and padding. HDF5 converts between the two when writing.
    Id type = Type(H5Tcreate(H5T_COMPOUND, file ? 21 : sizeof(Row)));
    if (!type.ok())
        return type;
    const bool ok =
        H5Tinsert(type.get(), "timestamp", file ? 0 : offsetof(Row, timestamp),
                  file ? H5T_STD_U64LE : H5T_NATIVE_UINT64) >= 0 &&
        H5Tinsert(type.get(), "channel", file ? 8 : offsetof(Row, channel),
                  file ? H5T_STD_U32LE : H5T_NATIVE_UINT32) >= 0 &&
        H5Tinsert(type.get(), "energy_raw", file ? 12 : offsetof(Row, energy_raw),
                  file ? H5T_STD_U32LE : H5T_NATIVE_UINT32) >= 0 &&
        H5Tinsert(type.get(), "energy_low", file ? 16 : offsetof(Row, energy_low),
                  file ? H5T_STD_U32LE : H5T_NATIVE_UINT32) >= 0 &&
        H5Tinsert(type.get(), "flags", file ? 20 : offsetof(Row, flags), file ? H5T_STD_U8LE : H5T_NATIVE_UINT8) >= 0;
    // If any insert fails, the type is closed and an invalid Id is returned, which callers detect
    // through ok().
    if (!ok)
        type.Reset();
    return type;
}

Id Utf8Type()
{
    // With variable-length UTF-8 strings, a write passes one char pointer per element rather than
    // fixed-width bytes, which is why the string attribute writers pass pointers.
    Id type = Type(H5Tcopy(H5T_C_S1));
    if (type.ok() && (H5Tset_size(type.get(), H5T_VARIABLE) < 0 || H5Tset_cset(type.get(), H5T_CSET_UTF8) < 0))
        type.Reset();
    return type;
}

// h5py reads this enumeration as numpy's bool.
Id BoolType()
{
    Id type = Type(H5Tenum_create(H5T_NATIVE_INT8));
    const std::int8_t no = 0;
    const std::int8_t yes = 1;
    if (type.ok() && (H5Tenum_insert(type.get(), "FALSE", &no) < 0 || H5Tenum_insert(type.get(), "TRUE", &yes) < 0))
        type.Reset();
    return type;
}

bool StringAttribute(hid_t owner, const char* name, const std::string& value)
{
    Id type = Utf8Type();
    Id space = Space(H5Screate(H5S_SCALAR));
    if (!type.ok() || !space.ok())
        return false;
    Id attribute = Attribute(H5Acreate2(owner, name, type.get(), space.get(), H5P_DEFAULT, H5P_DEFAULT));
    // text points into value, which stays alive until H5Awrite returns.
    const char* text = value.c_str();
    return attribute.ok() && H5Awrite(attribute.get(), type.get(), &text) >= 0;
}

bool StringListAttribute(hid_t owner, const char* name, const std::vector<std::string>& values)
{
    Id type = Utf8Type();
    const hsize_t size = values.size();
    Id space = Space(H5Screate_simple(1, &size, nullptr));
    if (!type.ok() || !space.ok())
        return false;
    Id attribute = Attribute(H5Acreate2(owner, name, type.get(), space.get(), H5P_DEFAULT, H5P_DEFAULT));
    // One pointer per value, aimed into the caller's strings, which outlive the write below.
    std::vector<const char*> texts;
    for (const std::string& v : values)
        texts.push_back(v.c_str());
    return attribute.ok() && H5Awrite(attribute.get(), type.get(), texts.data()) >= 0;
}

// fileType is what gets stored and memType describes value in memory; HDF5 converts between them,
// for example from native int64 to little-endian int64.
template <typename T>
bool ScalarAttribute(hid_t owner, const char* name, hid_t fileType, hid_t memType, T value)
{
    Id space = Space(H5Screate(H5S_SCALAR));
    if (!space.ok())
        return false;
    Id attribute = Attribute(H5Acreate2(owner, name, fileType, space.get(), H5P_DEFAULT, H5P_DEFAULT));
    return attribute.ok() && H5Awrite(attribute.get(), memType, &value) >= 0;
}

bool U64ListAttribute(hid_t owner, const char* name, const std::vector<std::uint64_t>& values)
{
    const hsize_t size = values.size();
    Id space = Space(H5Screate_simple(1, &size, nullptr));
    if (!space.ok())
        return false;
    Id attribute = Attribute(H5Acreate2(owner, name, H5T_STD_U64LE, space.get(), H5P_DEFAULT, H5P_DEFAULT));
    return attribute.ok() && H5Awrite(attribute.get(), H5T_NATIVE_UINT64, values.data()) >= 0;
}

// A JSON value as an attribute: scalars as themselves, arrays and objects as their
// compact JSON text (attributes are meant to be small; a notebook can json.loads them).
bool JsonAttribute(hid_t owner, const std::string& name, element value)
{
    // Strings are stored as their raw text without JSON quotes; arrays and objects are stored as
    // minified JSON, so [1, 2] becomes [1,2].
    switch (value.type()) {
    case simdjson::dom::element_type::STRING:
    case simdjson::dom::element_type::ARRAY:
    case simdjson::dom::element_type::OBJECT: {
        std::string text;
        if (value.is_string()) {
            std::string_view view;
            if (value.get_string().get(view) != simdjson::SUCCESS)
                return false;
            text.assign(view.data(), view.size());
        } else {
            text = simdjson::minify(value);
        }
        return StringAttribute(owner, name.c_str(), text);
    }
    case simdjson::dom::element_type::INT64: {
        std::int64_t v = 0;
        return value.get_int64().get(v) == simdjson::SUCCESS &&
               ScalarAttribute(owner, name.c_str(), H5T_STD_I64LE, H5T_NATIVE_INT64, v);
    }
    case simdjson::dom::element_type::UINT64: {
        std::uint64_t v = 0;
        return value.get_uint64().get(v) == simdjson::SUCCESS &&
               ScalarAttribute(owner, name.c_str(), H5T_STD_U64LE, H5T_NATIVE_UINT64, v);
    }
    case simdjson::dom::element_type::DOUBLE: {
        double v = 0;
        return value.get_double().get(v) == simdjson::SUCCESS &&
               ScalarAttribute(owner, name.c_str(), H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, v);
    }
    case simdjson::dom::element_type::BOOL: {
        // A JSON bool is stored as int8 0 or 1 through the FALSE/TRUE enumeration, which serves as
        // both file type and memory type.
        bool v = false;
        Id type = BoolType();
        return value.get_bool().get(v) == simdjson::SUCCESS && type.ok() &&
               ScalarAttribute(owner, name.c_str(), type.get(), type.get(), std::int8_t(v ? 1 : 0));
    }
    case simdjson::dom::element_type::NULL_VALUE: return true; // nothing to say
    }
    // Element types not handled above add nothing and still count as success.
    return true;
}

// Numbers of a histogram: a list, or a matrix given as a list of lists or as the
// channel list of get_data ([{"data": [...]}, ...]). Integers stay integers.
struct Matrix
{
    // For a 1-D list columns stays 0 and only rows is used; for a matrix rows counts the inner
    // lists.
    std::size_t rows = 0;
    std::size_t columns = 0;
    bool two_dimensional = false;
    // integers turns false at the first non-integer and negative turns true at the first negative
    // integer; WriteMatrix chooses the stored type from these two flags.
    bool integers = true;
    bool negative = false;
    // The three vectors run in parallel, one entry per number in row-major order, so whichever
    // type is chosen has every value; a double puts 0 into both integer vectors.
    std::vector<double> reals;
    std::vector<std::int64_t> signed_values;
    std::vector<std::uint64_t> unsigned_values;
};

bool AddNumber(element v, Matrix& m)
{
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double d = 0.0;
    // uint64 is tried first so values above the int64 range keep their exact value; such a value
    // is not negative, so negative is left alone.
    if (v.is<std::uint64_t>() && v.get_uint64().get(u) == simdjson::SUCCESS) {
        m.unsigned_values.push_back(u);
        m.signed_values.push_back(std::int64_t(u));
        m.reals.push_back(double(u));
        return true;
    }
    if (v.is<std::int64_t>() && v.get_int64().get(i) == simdjson::SUCCESS) {
        m.negative = m.negative || i < 0;
        m.unsigned_values.push_back(std::uint64_t(i));
        m.signed_values.push_back(i);
        m.reals.push_back(double(i));
        return true;
    }
    // If JsonDouble reads the value, the whole matrix becomes real-valued.
    if (JsonDouble(v, d)) {
        m.integers = false;
        m.unsigned_values.push_back(0);
        m.signed_values.push_back(0);
        m.reals.push_back(d);
        return true;
    }
    return false;
}

bool NumberRow(element v, Matrix& m, std::size_t& length)
{
    simdjson::dom::array items;
    element data;
    // A get_data channel entry of the form {"data": [...]} is unwrapped to its list before the
    // list is read.
    if (v.is_object() && JsonMember(v, "data", data))
        v = data;
    if (v.get_array().get(items) != simdjson::SUCCESS)
        return false;
    // length counts only this row's numbers, while the values themselves go onto the shared
    // vectors of m.
    length = 0;
    for (element item : items) {
        if (!AddNumber(item, m))
            return false;
        ++length;
    }
    return true;
}

bool ReadMatrix(element value, Matrix& m)
{
    simdjson::dom::array items;
    if (value.get_array().get(items) != simdjson::SUCCESS)
        return false;
    // An array holding only numbers, including an empty array, is a 1-D series whose rows is the
    // number count; any other element makes the array a matrix of rows.
    bool scalars = true;
    for (element item : items)
        scalars = scalars && item.is_number();
    if (scalars) {
        for (element item : items)
            AddNumber(item, m);
        m.rows = m.reals.size();
        return true;
    }
    m.two_dimensional = true;
    bool first = true;
    for (element item : items) {
        std::size_t length = 0;
        // Every row must be as long as the first. [[1,2],[3,4]] gives 2 rows by 2 columns, while
        // [[1,2],[3]] is rejected, and the caller then stores the value as an attribute instead.
        if (!NumberRow(item, m, length) || (!first && length != m.columns))
            return false; // not numbers, or rows of different lengths
        m.columns = length;
        first = false;
        ++m.rows;
    }
    return true;
}

// Histogram counts compress well: the chunked and deflated layout of the events.
bool WriteMatrix(hid_t group, const std::string& name, const Matrix& m)
{
    // When rank is 1 the second dimension is not read.
    const hsize_t dims[2] = {m.rows, m.columns};
    const int rank = m.two_dimensional ? 2 : 1;
    Id space = Space(H5Screate_simple(rank, dims, nullptr));
    if (!space.ok())
        return false;
    Id create = Plist(H5Pcreate(H5P_DATASET_CREATE));
    // An empty dataset gets no chunk layout, since HDF5 chunk sizes must be at least one, and no
    // write.
    const bool empty = m.rows == 0 || (m.two_dimensional && m.columns == 0);
    if (!create.ok())
        return false;
    if (!empty) {
        // Chunks are at most 64 rows by 65536 columns for a matrix and 65536 values for a series,
        // so a 1000 by 4096 image gets 64 by 4096 chunks.
        hsize_t chunk[2] = {std::min<hsize_t>(m.rows, m.two_dimensional ? 64 : 65536),
                            std::min<hsize_t>(m.columns, 65536)};
        if (H5Pset_chunk(create.get(), rank, chunk) < 0 || H5Pset_deflate(create.get(), 4) < 0)
            return false;
    }
    hid_t fileType = H5T_IEEE_F64LE;
    hid_t memType = H5T_NATIVE_DOUBLE;
    const void* data = m.reals.data();
    // Integers with any negative value are stored as int64, other integers as uint64, and
    // everything else as double.
    if (m.integers && m.negative) {
        fileType = H5T_STD_I64LE;
        memType = H5T_NATIVE_INT64;
        data = m.signed_values.data();
    } else if (m.integers) {
        fileType = H5T_STD_U64LE;
        memType = H5T_NATIVE_UINT64;
        data = m.unsigned_values.data();
    }
    Id dataset = Dataset(H5Dcreate2(group, name.c_str(), fileType, space.get(), H5P_DEFAULT, create.get(), H5P_DEFAULT));
    if (!dataset.ok())
        return false;
    return empty || H5Dwrite(dataset.get(), memType, H5S_ALL, H5S_ALL, H5P_DEFAULT, data) >= 0;
}

// A member of "data": numbers become a dataset, anything else an attribute. Counts
// ("data": spectra, images) stay integers; other series (a rate history's "points") are
// doubles even when every value happens to print as an integer, so their type does not
// change from run to run.
bool WriteHistogramValue(hid_t group, const std::string& name, element value)
{
    Matrix m;
    // Only arrays that read as a number list or a rectangular matrix become datasets. Everything
    // else, including arrays whose matrix read failed, becomes an attribute.
    if (value.is_array() && ReadMatrix(value, m)) {
        // Clearing integers makes WriteMatrix use the double vector, which AddNumber filled for
        // every value.
        if (name != "data")
            m.integers = false;
        return WriteMatrix(group, name, m);
    }
    return JsonAttribute(group, name, value);
}

class EventWriter final : public RecordSink
{
public:
    static constexpr hsize_t kChunkRows = 65536;

    // Create must succeed before any record arrives. The dataset starts with zero rows and an
    // unlimited maximum so Flush can grow it. Chunking is required both for changing the extent
    // and for the shuffle and deflate filters.
    bool Create(hid_t file)
    {
        m_memType = RowType(false);
        Id fileType = RowType(true);
        const hsize_t start = 0;
        const hsize_t unlimited = H5S_UNLIMITED;
        Id space = Space(H5Screate_simple(1, &start, &unlimited));
        Id create = Plist(H5Pcreate(H5P_DATASET_CREATE));
        const hsize_t chunk = kChunkRows;
        if (!m_memType.ok() || !fileType.ok() || !space.ok() || !create.ok() ||
            H5Pset_chunk(create.get(), 1, &chunk) < 0 || H5Pset_shuffle(create.get()) < 0 ||
            H5Pset_deflate(create.get(), kDeflateLevel) < 0)
            return false;
        m_dataset = Dataset(
            H5Dcreate2(file, "events", fileType.get(), space.get(), H5P_DEFAULT, create.get(), H5P_DEFAULT));
        // Reserving a full chunk keeps the buffer from reallocating before its first flush.
        m_rows.reserve(kChunkRows);
        return m_dataset.ok();
    }

    void OnEnergy(const EnergyRecord& r) override
    {
        // After a failed write, further records are dropped, and the failure surfaces in Finish.
        if (m_failed)
            return;
        m_rows.push_back({r.timestamp, r.channel, r.energy_raw, r.energy_low, r.flags});
        // With 70000 records, one flush at 65536 writes the first chunk, and the last 4464 rows
        // wait for the final Flush.
        if (m_rows.size() == kChunkRows)
            Flush();
    }

    // Whole chunks at a time: each write then compresses exactly one chunk.
    bool Flush()
    {
        if (m_failed || m_rows.empty())
            return !m_failed;
        const hsize_t count = m_rows.size();
        const hsize_t total = m_written + count;
        Id fileSpace;
        Id memSpace = Space(H5Screate_simple(1, &count, nullptr));
        // The dataset is extended to total first, then its new dataspace is fetched and rows
        // [m_written, total) are selected in it. If the extent cannot change, fileSpace stays
        // invalid and the write is marked failed.
        if (H5Dset_extent(m_dataset.get(), &total) >= 0)
            fileSpace = Space(H5Dget_space(m_dataset.get()));
        m_failed = !memSpace.ok() || !fileSpace.ok() ||
                   H5Sselect_hyperslab(fileSpace.get(), H5S_SELECT_SET, &m_written, nullptr, &count, nullptr) < 0 ||
                   H5Dwrite(m_dataset.get(), m_memType.get(), memSpace.get(), fileSpace.get(), H5P_DEFAULT,
                            m_rows.data()) < 0;
        // m_written advances and the buffer empties even after a failure; m_failed then stops all
        // later calls.
        m_written = total;
        m_rows.clear();
        return !m_failed;
    }

    hid_t dataset() const { return m_dataset.get(); }
    // Buffered rows are counted too, so AddEventFile's before/after difference is correct before
    // the final flush.
    std::uint64_t written() const { return m_written + m_rows.size(); }
    bool failed() const { return m_failed; }

private:
    // Level 1 with the shuffle filter: most of the gain of higher levels at a fraction
    // of the time (timestamps and channels shuffle into long runs).
    static constexpr unsigned kDeflateLevel = 1;

    Id m_memType;
    Id m_dataset;
    std::vector<Row> m_rows;
    hsize_t m_written = 0;
    bool m_failed = false;
};

// "<name>_<index>.bin|csv|json" in name and index order, as the replay plays a folder.
bool SplitRecordingName(const std::string& fileName, std::string& stem, std::uint64_t& index)
{
    // run_0007.bin gives stem run and index 7. a_b_12.csv gives stem a_b, because the last
    // underscore before the dot is used.
    const std::size_t dot = fileName.rfind('.');
    if (dot == std::string::npos)
        return false;
    const std::string ext = fileName.substr(dot);
    if (ext != ".bin" && ext != ".csv" && ext != ".json")
        return false;
    const std::size_t underscore = fileName.rfind('_', dot);
    // Rejects an empty stem, an empty index and more than 18 digits. Eighteen digits stay below
    // 10^18, so value cannot overflow a uint64.
    if (underscore == std::string::npos || underscore == 0 || underscore + 1 == dot || dot - underscore > 19)
        return false;
    std::uint64_t value = 0;
    for (std::size_t i = underscore + 1; i < dot; ++i) {
        if (fileName[i] < '0' || fileName[i] > '9')
            return false;
        value = value * 10 + std::uint64_t(fileName[i] - '0');
    }
    stem = fileName.substr(0, underscore);
    index = value;
    return true;
}

std::vector<fs::path> RecordingFiles(const fs::path& folder, std::error_code& ec)
{
    struct Candidate
    {
        std::string stem;
        std::uint64_t index;
        fs::path path;
    };
    std::vector<Candidate> candidates;
    // Iteration stops at the first error, which stays in ec for the caller; an entry whose type
    // cannot be read is treated as not a regular file.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code kindError;
        Candidate c;
        if (it->is_regular_file(kindError) && SplitRecordingName(it->path().filename().string(), c.stem, c.index)) {
            c.path = it->path();
            candidates.push_back(std::move(c));
        }
    }
    // Sorting by the numeric index puts run_2 before run_10, and the path breaks ties such as
    // run_7.bin against run_07.csv.
    std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        return std::tie(a.stem, a.index, a.path) < std::tie(b.stem, b.index, b.path);
    });
    std::vector<fs::path> paths;
    for (const Candidate& c : candidates)
        paths.push_back(c.path);
    return paths;
}

std::string DamageText(const std::string& path, const ScanResult& r)
{
    // For example, a path followed by ": truncated at byte offset 4096: " and the scan's problem
    // text.
    return path + ": " + (r.truncated ? "truncated" : "damaged") + " at byte offset " +
           std::to_string(r.damaged_offset) + ": " + r.problem;
}

class Exporter
{
public:
    // Holds references to the caller's result and error, so it must not outlive them; Fail sets
    // error, while notes and damage reports go into result.
    Exporter(Hdf5Export& result, std::string& error) : m_result(result), m_error(error) {}

    bool Open(const std::string& output)
    {
        // H5F_ACC_TRUNC replaces any existing file at output. The events dataset is created at
        // once, so every export output has it.
        m_file = Id(H5Fcreate(output.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT), H5Fclose);
        if (!m_file.ok() || !m_events.Create(m_file.get()))
            return Fail("cannot create " + output);
        return true;
    }

    // false: `path` holds no events. One pass: only energy records reach the writer, so
    // a file that turns out to be of another kind has written nothing. For the one file
    // of a single-file export that is the export's error; in a folder it is a note.
    bool AddEventFile(const std::string& path, const std::string& name, bool single)
    {
        MappedFile file;
        std::string openError;
        if (!file.Open(path, openError)) {
            if (single)
                return Fail(openError);
            m_result.damaged.push_back(openError);
            return false;
        }
        ScanOptions options;
        options.name = path;
        options.sink = &m_events;
        // Comparing written() before and after the scan gives this file's event count, including
        // rows still buffered.
        const std::uint64_t before = m_events.written();
        ScanResult r;
        // ScanBuffer feeds records to m_events as it parses, so a damaged file has already sent
        // its complete records when ScanBuffer returns.
        ScanBuffer(file.data(), file.size(), options, r);
        if (r.kind != FileKind::Event) {
            if (single)
                return Fail(r.kind == FileKind::Unknown && !r.complete
                                ? DamageText(path, r)
                                : path + " is a " + KindName(r.kind) +
                                      " file: only event files and run folders are exported to HDF5");
            m_result.notes.push_back("skipped " + name + " (" + KindName(r.kind) + " file)");
            return false;
        }
        if (!r.complete) {
            m_result.damaged.push_back(DamageText(path, r));
            m_result.damaged.push_back("exported the " + std::to_string(r.records) +
                                       " complete records of " + name + " before the damage");
        }
        m_result.event_files.push_back(name);
        // event_files and m_fileEvents grow together, one entry per exported file, and become the
        // parallel files and file_events attributes.
        m_fileEvents.push_back(m_events.written() - before);
        return true;
    }

    void AddHistogram(const fs::path& path)
    {
        // The file's stem names the group, so histograms/spectrum.json becomes histograms/spectrum
        // in the output.
        const std::string block = path.stem().string();
        MappedFile file;
        std::string openError;
        if (!file.Open(path.string(), openError)) {
            m_result.damaged.push_back(openError);
            return;
        }
        ScanOptions options;
        options.name = path.string();
        ScanResult r;
        ScanBuffer(file.data(), file.size(), options, r);
        // A damaged or non-histogram file is reported and left out without failing the export.
        if (r.kind != FileKind::Histogram || !r.complete) {
            m_result.damaged.push_back(
                (r.complete ? path.string() + ": not a saved histogram" : DamageText(path.string(), r)) +
                " (left out)");
            return;
        }
        simdjson::dom::parser parser;
        element root;
        element data;
        if (parser.parse(file.data(), file.size()).get(root) != simdjson::SUCCESS || !JsonMember(root, "data", data))
            return; // the scan above parsed it already
        // The histograms group is created only with the first histogram, so a run without
        // histograms has no such group; if creating it fails, the export fails.
        if (!m_histograms.ok()) {
            m_histograms = Group(H5Gcreate2(m_file.get(), "histograms", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT));
            if (!m_histograms.ok()) {
                m_failed = true;
                return;
            }
        }
        Id group = Group(H5Gcreate2(m_histograms.get(), block.c_str(), H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT));
        bool ok = group.ok();
        // path, type and parameters become group attributes when present; once ok is false, the
        // remaining keys are skipped.
        for (const char* key : {"path", "type", "parameters"}) {
            element v;
            if (ok && JsonMember(root, key, v))
                ok = JsonAttribute(group.get(), key, v);
        }
        // A spectrum's channel list, or an object of named arrays and scalars.
        simdjson::dom::object members;
        // An object under data is written member by member by name; any other value, such as a
        // spectrum's channel list, is written as one member named data.
        if (ok && data.get_object().get(members) == simdjson::SUCCESS) {
            for (auto member : members) {
                ok = ok && WriteHistogramValue(group.get(), std::string(member.key), member.value);
            }
        } else if (ok) {
            ok = WriteHistogramValue(group.get(), "data", data);
        }
        // An HDF5 failure here fails the whole export rather than skipping this histogram.
        if (!ok) {
            m_failed = true;
            return;
        }
        m_result.histograms.push_back(block);
    }

    // Scalars of the summary as themselves, its lists ("files", "errors", ...) as JSON text.
    void AddSummary(const fs::path& path)
    {
        MappedFile file;
        std::string openError;
        if (!file.Open(path.string(), openError)) {
            // A missing summary only adds a note, and the export goes on.
            m_result.notes.push_back("no " + path.filename().string() +
                                     " (a run still going?): the file has no run attributes");
            return;
        }
        simdjson::dom::parser parser;
        element root;
        simdjson::dom::object members;
        if (parser.parse(file.data(), file.size()).get(root) != simdjson::SUCCESS ||
            root.get_object().get(members) != simdjson::SUCCESS) {
            m_result.damaged.push_back(path.string() + ": not a JSON object (its keys are left out)");
            return;
        }
        for (auto member : members) {
            const std::string key(member.key);
            // A repeated key keeps its first value, as the summary's readers do.
            if (H5Aexists(m_file.get(), key.c_str()) > 0)
                continue;
            // JsonAttribute only fails when an HDF5 call or value read fails, and that fails the
            // export.
            if (!JsonAttribute(m_file.get(), key, member.value)) {
                m_failed = true;
                return;
            }
        }
    }

    bool Finish(const std::string& source)
    {
        // The last, possibly partial chunk is written first; a failure here, or in any earlier
        // histogram or summary step, stops the export.
        if (!m_events.Flush() || m_failed)
            return Fail("writing the HDF5 file failed");
        // The summary's own keys come first; "source" is not one of them today.
        const bool ok = (H5Aexists(m_file.get(), "source") > 0 || StringAttribute(m_file.get(), "source", source)) &&
                        StringListAttribute(m_events.dataset(), "files", m_result.event_files) &&
                        U64ListAttribute(m_events.dataset(), "file_events", m_fileEvents);
        // After the Flush above, every counted row is in the dataset.
        m_result.events = m_events.written();
        // The histograms group is closed before the flush. The file itself closes when the
        // Exporter is destroyed, after its dataset and types, because members are destroyed in
        // reverse order.
        m_histograms.Reset();
        // H5Fflush writes the file's buffers out without closing it.
        const herr_t closed = m_file.ok() ? H5Fflush(m_file.get(), H5F_SCOPE_LOCAL) : -1;
        if (!ok || closed < 0)
            return Fail("writing the HDF5 file failed");
        return true;
    }

    bool Fail(const std::string& text)
    {
        m_error = text;
        return false;
    }

private:
    Hdf5Export& m_result;
    std::string& m_error;
    Id m_file;
    Id m_histograms;
    EventWriter m_events;
    std::vector<std::uint64_t> m_fileEvents;
    bool m_failed = false;
};

bool Export(const std::string& input, const std::string& output, Hdf5Export& result, std::string& error)
{
    std::error_code ec;
    // With an error code, is_directory and exists report false on errors, so a path that cannot be
    // inspected ends with the "no such file or folder" message.
    const bool folder = fs::is_directory(input, ec);
    if (!folder && !fs::exists(input, ec)) {
        error = "cannot open " + input + ": no such file or folder";
        return false;
    }
    Exporter exporter(result, error);
    if (!folder) {
        // What cannot be exported leaves no file: ExportHdf5 removes it on failure.
        if (!exporter.Open(output) || !exporter.AddEventFile(input, fs::path(input).filename().string(), true))
            return false;
        return exporter.Finish(input);
    }

    const fs::path root(input);
    const std::vector<fs::path> recordings = RecordingFiles(root, ec);
    // The folder is listed before the output is created, so a listing error leaves no file to
    // remove.
    if (ec) {
        error = "cannot read the folder " + input + ": " + ec.message();
        return false;
    }
    if (!exporter.Open(output))
        return false;
    std::size_t eventFiles = 0;
    for (const fs::path& p : recordings)
        eventFiles += exporter.AddEventFile(p.string(), p.filename().string(), false) ? 1 : 0;
    // If the folder has no event files the export fails, and ExportHdf5 then removes the output
    // already created.
    if (eventFiles == 0) {
        error = "no event files in the folder " + input;
        return false;
    }
    std::vector<fs::path> histograms;
    // A missing or unreadable histograms folder sets ec and ends this loop. ec is not read
    // afterwards, so the export goes on without histograms.
    for (fs::directory_iterator it(root / "histograms", ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code kindError;
        if (it->is_regular_file(kindError) && it->path().extension() == ".json")
            histograms.push_back(it->path());
    }
    // Sorted by path, so histogram groups are added in name order.
    std::sort(histograms.begin(), histograms.end());
    for (const fs::path& p : histograms)
        exporter.AddHistogram(p);
    exporter.AddSummary(root / kRunSummaryName);
    return exporter.Finish(input);
}

} // namespace

bool ExportHdf5(const std::string& input, const std::string& output, Hdf5Export& result, std::string& error)
{
    // result is reset first so nothing from an earlier call remains.
    result = Hdf5Export();
    // Failures are reported as messages of this tool, not as HDF5's error stack.
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    // Export's Exporter, and with it the HDF5 file handle, is destroyed when Export returns, so
    // the output is closed before it is removed. The error from remove itself is ignored.
    const bool ok = Export(input, output, result, error);
    if (!ok) {
        std::error_code ec;
        fs::remove(output, ec);
    }
    return ok;
}
