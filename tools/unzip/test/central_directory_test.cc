// The central directory reader on archives assembled byte by byte, each
// with one fault in the records that the archive reader would take
// without complaint: a name given differently in the two headers, two
// records on one local header or one inside another's data, counts and
// end records that do not add up; and the lookup that ties each entry
// the archive reader delivers to one record of the same name.
#include <stdint.h>
#include <string.h>
#include <unistd.h>
#include <sys/mman.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "central_directory.h"

namespace {

// Builds small zip archives byte by byte from a Layout of Members, writes each into an anonymous
// memory file, and checks the central directory reader and its name lookup against them. assemble
// lays out every local header with its data, then one central record per member in member order,
// then the optional 64-bit end records and the end record. Each Member or Layout field bends one
// record or count away from the plain archive that bundle() gives. The table test only asks
// whether each layout can be read. The lookup test places positions by the data starts that
// assemble reports.
struct Member {
	std::string name;
	std::string data;
	std::string central_name; // empty: the local name
	int offset_of = -1;       // the record points at this member's header
	int offset_into = -1;     // the record points into this member's data
	// The record's offset field is set to 0xffffffff and the real offset goes into a 64-bit extra
	// field with tag 1.
	bool zip64_offset = false;
	// That extra field is then 4 bytes long instead of 8, which the table expects the reader to
	// refuse.
	bool short_zip64_field = false;
};

struct Layout {
	std::vector<Member> members;
	std::string comment;
	bool zip64_end = false;
	// Added to the true record count that both end records state, so the stated count can disagree
	// with the records present.
	int count_change = 0;
	std::string trailing;
};

// Little-endian, as zip stores numbers: 0x031e is written as the byte 0x1e and then 0x03.
void put16(std::string &out, uint32_t value)
{
	out += (char)(value & 0xff);
	out += (char)(value >> 8 & 0xff);
}

void put32(std::string &out, uint32_t value)
{
	put16(out, value & 0xffff);
	put16(out, value >> 16);
}

void put64(std::string &out, uint64_t value)
{
	put32(out, (uint32_t)value);
	put32(out, (uint32_t)(value >> 32));
}

// No extra field and the stored method with equal sizes, so a member's data starts 30 fixed bytes
// plus its name length after the header; assemble and the offset_into case depend on that sum.
std::string local_header(const Member &m)
{
	std::string out = "PK\003\004";
	put16(out, 20);
	put16(out, 0);
	put16(out, 0); // stored
	put32(out, 0);
	put32(out, 0); // crc: not the reader's business
	put32(out, (uint32_t)m.data.size());
	put32(out, (uint32_t)m.data.size());
	put16(out, (uint32_t)m.name.size());
	put16(out, 0);
	return out + m.name + m.data;
}

std::string central_record(const Member &m, uint64_t offset)
{
	const std::string &name = m.central_name.empty() ? m.name : m.central_name;
	std::string extra;
	std::string out = "PK\001\002";
	// Version made by with high byte 3 (Unix), so the external attributes below are read as a Unix
	// mode: a regular file 0644 in their upper 16 bits.
	put16(out, 0x031e);
	put16(out, 20);
	put16(out, 0);
	put16(out, 0);
	put32(out, 0);
	put32(out, 0);
	put32(out, (uint32_t)m.data.size());
	put32(out, (uint32_t)m.data.size());
	if (m.zip64_offset) {
		put16(extra, 1);
		put16(extra, m.short_zip64_field ? 4 : 8);
		if (m.short_zip64_field)
			put32(extra, (uint32_t)offset);
		else
			put64(extra, offset);
	}
	put16(out, (uint32_t)name.size());
	put16(out, (uint32_t)extra.size());
	put16(out, 0);
	put16(out, 0);
	put16(out, 0);
	put32(out, 0100644u << 16);
	// 0xffffffff defers the offset to the 64-bit extra field built above.
	put32(out, m.zip64_offset ? 0xffffffffu : (uint32_t)offset);
	return out + name + extra;
}

std::string assemble(const Layout &layout, std::vector<uint64_t> *data_starts = nullptr)
{
	std::string out, directory;
	std::vector<uint64_t> offsets;

	for (const Member &m : layout.members) {
		offsets.push_back(out.size());
		if (data_starts)
			data_starts->push_back(out.size() + 30 + m.name.size());
		out += local_header(m);
	}
	for (size_t i = 0; i < layout.members.size(); i++) {
		const Member &m = layout.members[i];
		uint64_t offset = offsets[i];
		if (m.offset_of >= 0)
			offset = offsets[m.offset_of];
		// Checked after offset_of, so it wins when both are set; it points at the first data byte
		// of the named member.
		if (m.offset_into >= 0)
			offset = offsets[m.offset_into] + 30 + layout.members[m.offset_into].name.size();
		directory += central_record(m, offset);
	}
	uint64_t start = out.size();
	uint64_t count = layout.members.size() + layout.count_change;
	out += directory;
	// A 64-bit end record (44 bytes after its size field) and a locator that points back at it;
	// the plain end record then stores 0xffff and 0xffffffff so the reader has to take the counts,
	// size and start from the 64-bit record.
	if (layout.zip64_end) {
		uint64_t end64 = out.size();
		out += "PK\006\006";
		put64(out, 44);
		put16(out, 45);
		put16(out, 45);
		put32(out, 0);
		put32(out, 0);
		put64(out, count);
		put64(out, count);
		put64(out, directory.size());
		put64(out, start);
		out += "PK\006\007";
		put32(out, 0);
		put64(out, end64);
		put32(out, 1);
	}
	out += "PK\005\006";
	put16(out, 0);
	put16(out, 0);
	put16(out, layout.zip64_end ? 0xffff : (uint32_t)count);
	put16(out, layout.zip64_end ? 0xffff : (uint32_t)count);
	put32(out, layout.zip64_end ? 0xffffffffu : (uint32_t)directory.size());
	put32(out, layout.zip64_end ? 0xffffffffu : (uint32_t)start);
	put16(out, (uint32_t)layout.comment.size());
	return out + layout.comment + layout.trailing;
}

class Archive {
public:
	// The write leaves the file offset at the end, which is harmless because the reader reads with
	// pread only.
	explicit Archive(const std::string &bytes) : descriptor(memfd_create("archive", MFD_CLOEXEC))
	{
		EXPECT_GE(descriptor, 0);
		EXPECT_EQ(write(descriptor, bytes.data(), bytes.size()), (ssize_t)bytes.size());
	}
	~Archive() { close(descriptor); }
	const int descriptor;
};

Member member(const std::string &name, const std::string &data)
{
	Member m;
	m.name = name;
	m.data = data;
	return m;
}

// The 300-byte data of the third member sets the distances used by the link checks in the lookup
// test.
Layout bundle()
{
	Layout layout;
	layout.members = {
		member("Corvantis.app/", ""),
		member("Corvantis.app/Info.plist", "<plist/>"),
		member("Corvantis.app/run", std::string(300, 'x')),
	};
	return layout;
}

struct ReadCase {
	const char *what;
	Layout layout;
	bool readable;
};

std::vector<ReadCase> read_cases()
{
	std::vector<ReadCase> cases;
	auto add = [&](const char *what, bool readable, auto change) {
		Layout layout = bundle();
		change(layout);
		cases.push_back({what, layout, readable});
	};
	add("a plain archive", true, [](Layout &) {});
	add("an archive comment", true, [](Layout &l) { l.comment = "corvantis"; });
	add("64-bit end records", true, [](Layout &l) { l.zip64_end = true; });
	add("a 64-bit local header offset", true, [](Layout &l) { l.members[2].zip64_offset = true; });
	// Expected to read: an empty directory is not a fault here.
	add("no records at all", true, [](Layout &l) { l.members.clear(); });
	add("a central name other than the local one", false,
	    [](Layout &l) { l.members[1].central_name = "Corvantis.app/Info.plisx"; });
	add("a central name longer than the local one", false,
	    [](Layout &l) { l.members[1].central_name = "Corvantis.app/Info.plist2"; });
	add("two records on one local header", false, [](Layout &l) { l.members[2].offset_of = 1; });
	// The inner member's local header sits inside the third member's data, and its record points
	// there, so its range lies within the third member's.
	add("a record on a local header inside another's data", false, [](Layout &l) {
		Member inner = member("Corvantis.app/in", "hidden");
		l.members[2].data = local_header(inner) + "padding";
		l.members.push_back(inner);
		l.members.back().offset_into = 2;
	});
	add("a count with one record more than present", false, [](Layout &l) { l.count_change = 1; });
	add("a count with one record less than present", false, [](Layout &l) { l.count_change = -1; });
	// A second end record signature inside the comment, followed by 20 filler bytes, gives the
	// reader two candidate end records.
	add("an end record signature inside the comment", false,
	    [](Layout &l) { l.comment = std::string("x") + "PK\005\006" + std::string(20, 'y'); });
	add("bytes after the comment", false, [](Layout &l) { l.trailing = "junk"; });
	// 14 bytes of prefix plus 1010 gives exactly 1024 bytes.
	add("a name of 1024 bytes", false,
	    [](Layout &l) { l.members[1].name = "Corvantis.app/" + std::string(1010, 'n'); });
	add("a 64-bit field too short for its offset", false, [](Layout &l) {
		l.members[2].zip64_offset = true;
		l.members[2].short_zip64_field = true;
	});
	return cases;
}

TEST(ReadCentralDirectory, Table)
{
	for (const ReadCase &c : read_cases()) {
		Archive archive(assemble(c.layout));
		central_directory *directory = read_central_directory(archive.descriptor);
		EXPECT_EQ(directory != nullptr, c.readable) << c.what;
		free_central_directory(directory);
	}
	// An empty file has no end record at all.
	Archive empty("");
	EXPECT_EQ(read_central_directory(empty.descriptor), nullptr);
}

// The archive reader stands just past a local header, or within the data
// for a link it has read; either way the position leads to one record.
TEST(CentralNameMatches, EachRecordOnceUnderItsOwnName)
{
	std::vector<uint64_t> starts;
	Archive archive(assemble(bundle(), &starts));
	central_directory *directory = read_central_directory(archive.descriptor);
	ASSERT_NE(directory, nullptr);
	const int fd = archive.descriptor;

	EXPECT_EQ(central_name_matches(directory, fd, 0, "Corvantis.app/", 0), 0) << "inside a local header";
	EXPECT_EQ(central_name_matches(directory, fd, starts[1] + 1, "Corvantis.app/Info.plist", 0), 0)
	    << "inside the data of an entry that is not a link";
	EXPECT_EQ(central_name_matches(directory, fd, starts[1], "Corvantis.app/run", 0), 0) << "another record's name";
	EXPECT_EQ(central_name_matches(directory, fd, starts[1], "Corvantis.app/Info.plis", 0), 0) << "a prefix";
	// The second identical call returns 0 because each record can be matched once only.
	EXPECT_EQ(central_name_matches(directory, fd, starts[1], "Corvantis.app/Info.plist", 0), 1);
	EXPECT_EQ(central_name_matches(directory, fd, starts[1], "Corvantis.app/Info.plist", 0), 0) << "a record twice";
	// The stored name is "Corvantis.app/", and one trailing slash is ignored.
	EXPECT_EQ(central_name_matches(directory, fd, starts[0], "Corvantis.app", 0), 1) << "without its slash";
	// For a link, positions from the data's end up to as far again as the data is long count: for
	// the 300-byte member, start+300 through start+600 match, while start+299 and start+601 do
	// not.
	EXPECT_EQ(central_name_matches(directory, fd, starts[2] + 299, "Corvantis.app/run", 1), 0)
	    << "a link before its target's end";
	EXPECT_EQ(central_name_matches(directory, fd, starts[2] + 600, "Corvantis.app/run", 1), 1)
	    << "a link as far past its target's end as the target is long";
	free_central_directory(directory);

	// Read again because the call above already matched the run record, and a second match of it
	// would fail whatever the position.
	directory = read_central_directory(archive.descriptor);
	ASSERT_NE(directory, nullptr);
	EXPECT_EQ(central_name_matches(directory, fd, starts[2] + 601, "Corvantis.app/run", 1), 0)
	    << "a link further past";
	EXPECT_EQ(central_name_matches(directory, fd, starts[2] + 300, "Corvantis.app/run", 1), 1)
	    << "a link at its target's end";
	free_central_directory(directory);
}

} // namespace
