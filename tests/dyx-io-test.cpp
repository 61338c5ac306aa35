// The stand-in settings library through its C interface: file format,
// lookups with expansion, and file errors.
#include <dyx_io.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/c-handle.h"
#include "tests/test-support/temp-dir.h"

namespace {

using ConfigPtr = CHandle<dyx_config, dyx_free_config>;

// The outcome of one lookup: a value, or the failing status.
struct Lookup {
    std::string key;
    std::optional<std::string> value;
    // Stays 0 when there is a value. Exactly one of the two outcomes is set, which valueOf and
    // failureOf below see to.
    int32_t status = 0;
};

Lookup valueOf(std::string key, std::string value) {
    return {std::move(key), std::move(value), 0};
}
Lookup failureOf(std::string key, int32_t status) {
    return {std::move(key), std::nullopt, status};
}

// Turns the C call into a Lookup that can be compared and printed. The text is copied into a
// std::string at once, so the result does not depend on how long the library keeps its own.
Lookup lookup(dyx_config* cfg, const std::string& key) {
    // Starts as null so that a call which reports success without setting the pointer is noticed
    // below.
    const char* value = nullptr;
    const int32_t status = dyx_config_getstr_expand(cfg, key.c_str(), &value);
    if (status != 0) {
        return failureOf(key, status);
    }
    EXPECT_NE(value, nullptr) << key;
    // The check above does not end the function, and building a std::string from a null pointer is
    // undefined, so null becomes an empty text here.
    return valueOf(key, value == nullptr ? "" : value);
}

// Gives readable failure messages, such as k0 -> "end" for a value; the quotes make blanks at its
// ends visible. A failure shows its status number instead.
void PrintTo(const Lookup& l, std::ostream* os) {
    *os << l.key << " -> ";
    if (l.value) {
        *os << '"' << *l.value << '"';
    } else {
        *os << "status " << l.status;
    }
}

// EXPECT_EQ needs this to compare lookups. It takes in the key and the status too, so a lookup
// that fails with the wrong error does not count as equal.
bool operator==(const Lookup& a, const Lookup& b) {
    return a.key == b.key && a.value == b.value && a.status == b.status;
}

// k0 = ${k1}, k1 = ${k2}, ... : references nested `depth` deep, ending in "end".
std::string referenceChain(int depth) {
    // For depth 2 the text is k0 = ${k1}, k1 = ${k2}, k2 = end. Looking up k0 follows two
    // references, k1 one and k2 none, so neighbouring keys test neighbouring depths.
    std::string text;
    for (int i = 0; i < depth; ++i) {
        text += "k" + std::to_string(i) + " = ${k" + std::to_string(i + 1) + "}\n";
    }
    return text + "k" + std::to_string(depth) + " = end\n";
}

// One row of the format table: the files to merge, the status of the last merge, and the lookups
// expected afterwards.
struct FormatCase {
    std::string name;
    std::vector<std::string> files;  // merged in this order into one set
    int32_t lastMergeStatus;         // every earlier merge succeeds
    std::vector<Lookup> lookups;
};

class FormatTest : public testing::TestWithParam<FormatCase> {};

// Merges all files of the row into one set and then compares each lookup. The lookups also run
// when the last merge is meant to fail, which is how the rows show that a rejected file leaves the
// set as it was.
TEST_P(FormatTest, MergesAndLooksUp) {
    const FormatCase& c = GetParam();
    TempDir dir;
    ConfigPtr cfg(dyx_create_config());
    ASSERT_NE(cfg, nullptr);
    for (std::size_t i = 0; i < c.files.size(); ++i) {
        const std::string path = dir.write("file" + std::to_string(i), c.files[i]);
        // With two files, the first must give 0 and the second lastMergeStatus; a single file is
        // itself the last one.
        const int32_t expected = i + 1 == c.files.size() ? c.lastMergeStatus : 0;
        // Fatal on purpose: after an unexpected merge result the lookups would say nothing useful.
        ASSERT_EQ(dyx_merge_config(cfg.get(), path.c_str()), expected) << "file " << i;
    }
    for (const Lookup& want : c.lookups) {
        EXPECT_EQ(lookup(cfg.get(), want.key), want);
    }
}

// Holds brackets, dashes and dots, all of which must be taken as ordinary characters of a key.
const std::string kUpstreamKey = "rp.upstreams[6f0e3c1a-9b2d-4e5f-8a7b-1c2d3e4f5a6b].address";

// Some rows need a second look. A lone quote stays as it is, since it cannot both open and close a
// value. Only escaped quotes and backslashes are resolved, and only inside a quoted value. One bad
// line discards its whole file, including the good lines before it. An unknown or empty reference
// gives nothing, so x${nope}y${}z is xyz. With 17 nested references k0 fails with -ELOOP, while
// k1, which follows 16, still expands.
INSTANTIATE_TEST_SUITE_P(
    Format, FormatTest,
    testing::Values(
        FormatCase{"CommentsAndEmptyLines",
                   {"# a comment = not a setting\n\n   # indented comment\n \t \nkey = v\n"},
                   0,
                   {valueOf("key", "v"), failureOf("# a comment", -ENOENT)}},
        FormatCase{"CrlfLineEnds",
                   {"a = 1\r\nb = two words\r\n\r\n"},
                   0,
                   {valueOf("a", "1"), valueOf("b", "two words")}},
        FormatCase{"CrOnlyDroppedBeforeLf",
                   {"a = x\ry\nb = 2\r"},
                   0,
                   {valueOf("a", "x\ry"), valueOf("b", "2\r")}},
        FormatCase{
            "LastLineWithoutLf", {"a = 1\nb = 2"}, 0, {valueOf("a", "1"), valueOf("b", "2")}},
        FormatCase{"BlanksAroundKeyAndValueTrimmed",
                   {" \t key \t=\t  inner  blanks stay \t\nk2=v2\n"},
                   0,
                   {valueOf("key", "inner  blanks stay"), valueOf("k2", "v2")}},
        FormatCase{"FirstEqualsSplits",
                   {"a = b = c\nurl=https://h/p?x=1\n"},
                   0,
                   {valueOf("a", "b = c"), valueOf("url", "https://h/p?x=1")}},
        FormatCase{"EmptyValue",
                   {"a =\nb = \t\nc = \"\"\n"},
                   0,
                   {valueOf("a", ""), valueOf("b", ""), valueOf("c", "")}},
        FormatCase{
            "PlainValueExactlyAsWritten",
            {"root_dir = /srv/gw root/\nq = \"open\none = \"\nmid = a\"b\"c\n"
             "bs = C:\\dir\\\"x\\\\\n"},
            0,
            {valueOf("root_dir", "/srv/gw root/"), valueOf("q", "\"open"), valueOf("one", "\""),
             valueOf("mid", "a\"b\"c"), valueOf("bs", "C:\\dir\\\"x\\\\")}},
        FormatCase{"QuotedValueUnquotedAndUnescaped",
                   {"pad = \"  padded  \"\nq = \"say \\\"hi\\\" \\\\ back\"\n"
                    "other = \"a\\nb\"\nend = \"ends\\\\\"\nhash = \"# not a comment\"\n"},
                   0,
                   {valueOf("pad", "  padded  "), valueOf("q", "say \"hi\" \\ back"),
                    valueOf("other", "a\\nb"), valueOf("end", "ends\\"),
                    valueOf("hash", "# not a comment")}},
        FormatCase{"KeyShapesOfTheGateway",
                   {kUpstreamKey + " = 10.0.0.7:443\nrp.home-dc-uid = 6f0e3c1a\nrp.enable = 1\n"},
                   0,
                   {valueOf(kUpstreamKey, "10.0.0.7:443"), valueOf("rp.home-dc-uid", "6f0e3c1a"),
                    valueOf("rp.enable", "1"), failureOf("rp.home", -ENOENT)}},
        FormatCase{"LaterAssignmentInFileWins",
                   {"a = 1\nb = x\na = 2\n"},
                   0,
                   {valueOf("a", "2"), valueOf("b", "x")}},
        FormatCase{"LaterMergeWins",
                   {"a = 1\nb = 1\n", "a = 2\nc = 2\n"},
                   0,
                   {valueOf("a", "2"), valueOf("b", "1"), valueOf("c", "2")}},
        FormatCase{"LineWithoutEqualsLeavesSetUnchanged",
                   {"a = 1\n", "a = 2\nb = 2\njunk\nc = 3\n"},
                   -EINVAL,
                   {valueOf("a", "1"), failureOf("b", -ENOENT), failureOf("c", -ENOENT)}},
        FormatCase{"EmptyKeyLeavesSetUnchanged",
                   {"a = 1\n", "a = 2\n \t= 3\n"},
                   -EINVAL,
                   {valueOf("a", "1")}},
        FormatCase{"BadFirstFileLeavesSetEmpty",
                   {"x = 1\nnot a setting\n"},
                   -EINVAL,
                   {failureOf("x", -ENOENT)}},
        FormatCase{"ExpansionNestedAndForward",
                   {"data = ${root}/data\nroot = /srv\nnested = [${data}/x]\n"},
                   0,
                   {valueOf("nested", "[/srv/data/x]"), valueOf("data", "/srv/data")}},
        FormatCase{"ExpansionSeesLaterMerge",
                   {"a = <${b}>\nb = 1\n", "b = 2\n"},
                   0,
                   {valueOf("a", "<2>")}},
        FormatCase{"ExpansionInsideQuotes",
                   {"b = B\na = \"  ${b} \\\"x\\\"\"\n"},
                   0,
                   {valueOf("a", "  B \"x\"")}},
        FormatCase{"MissingReferenceIsEmpty", {"a = x${nope}y${}z\n"}, 0, {valueOf("a", "xyz")}},
        FormatCase{"DollarWithoutBraceIsLiteral",
                   {"b = B\na = $5 $ {b} $${b} ${unclosed\nend = $\n"},
                   0,
                   {valueOf("a", "$5 $ {b} $B ${unclosed"), valueOf("end", "$")}},
        FormatCase{"SixteenNestedReferencesExpand",
                   {referenceChain(16)},
                   0,
                   {valueOf("k0", "end"), valueOf("k1", "end")}},
        FormatCase{"SeventeenNestedReferencesFail",
                   {referenceChain(17)},
                   0,
                   {failureOf("k0", -ELOOP), valueOf("k1", "end")}},
        FormatCase{"CycleFailsOnlyItsKeys",
                   {"a = ${b}\nb = x${a}\ns = ${s}\nc = plain\n"},
                   0,
                   {failureOf("a", -ELOOP), failureOf("b", -ELOOP), failureOf("s", -ELOOP),
                    valueOf("c", "plain")}}),
    [](const testing::TestParamInfo<FormatCase>& param) { return param.param.name; });

// The chain from k0 to k16 is 16 references deep, the depth that the format table shows to be
// allowed. So it is the size of the text, not the nesting, that stops it, and the status is -E2BIG
// rather than -ELOOP.
TEST(DyxIoTest, ExponentialExpansionFailsInsteadOfExhaustingMemory) {
    // Each level doubles the text: 2^16 copies of a 64-byte value exceed the limit.
    std::string text = "k16 = " + std::string(64, 'x') + "\n";
    // Every key refers to the next one twice. In full, k0 would be 65536 * 64 bytes, which is 4
    // MiB.
    for (int i = 0; i < 16; ++i) {
        text += "k" + std::to_string(i) + " = ${k" + std::to_string(i + 1) + "}${k" +
                std::to_string(i + 1) + "}\n";
    }
    TempDir dir;
    ConfigPtr cfg(dyx_create_config());
    ASSERT_EQ(dyx_merge_config(cfg.get(), dir.write("f", text).c_str()), 0);
    EXPECT_EQ(lookup(cfg.get(), "k0"), failureOf("k0", -E2BIG));
    // From k10 there are six doublings down to k16, hence 64 copies of the 64 characters, or 4096
    // in all. It expands in the same set in which k0 has just failed.
    EXPECT_EQ(lookup(cfg.get(), "k10").value, std::string(64 * 64, 'x'));
}

// Pins the lifetime rule of the C interface: a returned text lives until dyx_free_config,
// unaffected by later merges and lookups, so a caller may keep the bare pointer.
TEST(DyxIoTest, ValueStaysValidUntilFreeAcrossMerges) {
    TempDir dir;
    ConfigPtr cfg(dyx_create_config());
    // The reference forces the library to build a new text instead of handing out the stored one.
    // At 29 characters it exceeds the short-string buffers of the common standard libraries, so it
    // lives on the heap. The temporary path string lasts until the call has returned.
    ASSERT_EQ(dyx_merge_config(cfg.get(), dir.write("a",
                                                    "a = ${b}-long-enough-to-allocate\n"
                                                    "b = first\n")
                                              .c_str()),
              0);
    const char* first = nullptr;
    ASSERT_EQ(dyx_config_getstr_expand(cfg.get(), "a", &first), 0);
    // Replaces only b. The stored text of a is the same as before, but its expansion changes.
    ASSERT_EQ(dyx_merge_config(cfg.get(), dir.write("b", "b = second\n").c_str()), 0);
    const char* second = nullptr;
    ASSERT_EQ(dyx_config_getstr_expand(cfg.get(), "a", &second), 0);
    EXPECT_STREQ(second, "second-long-enough-to-allocate");
    // Read last, after both the merge and the second lookup of the same key, either of which could
    // have replaced the first text.
    EXPECT_STREQ(first, "first-long-enough-to-allocate");
}

// Many keys, reassigned within one file and across files, plain values handed
// out before a later merge replaces them, and a rejected merge in between.
TEST(DyxIoTest, ManyKeysKeepLastAssignmentAndEarlierTexts) {
    TempDir dir;
    ConfigPtr cfg(dyx_create_config());
    std::string first;
    for (int i = 0; i < 40; ++i) {
        // Gives key0 to key39 the values one0 to one39.
        first += "key" + std::to_string(i) + " = one" + std::to_string(i) + "\n";
    }
    // Assigns two of the forty keys again at the end of the same file, so their earlier values
    // must lose.
    first += "key3 = \"three \\\"quoted\\\"\"\nkey30 = thirty\n";
    ASSERT_EQ(dyx_merge_config(cfg.get(), dir.write("a", first).c_str()), 0);
    const char* before = nullptr;
    // key30 holds no reference, so this covers the case of a plain value handed out before its key
    // is assigned again.
    ASSERT_EQ(dyx_config_getstr_expand(cfg.get(), "key30", &before), 0);
    EXPECT_STREQ(before, "thirty");
    // The assignment of key30 is fine by itself but stands in a file with a bad line, so it must
    // not take effect.
    ASSERT_EQ(dyx_merge_config(cfg.get(), dir.write("bad", "key30 = lost\nno equals\n").c_str()),
              -EINVAL);
    ASSERT_EQ(dyx_merge_config(cfg.get(), dir.write("b", "key30 = ${key3} again\n").c_str()), 0);
    const char* value = nullptr;
    ASSERT_EQ(dyx_config_getstr_expand(cfg.get(), "key30", &value), 0);
    // The escaped quotes of key3 were resolved when its own line was read, so they are inserted
    // here as plain quotes.
    EXPECT_STREQ(value, "three \"quoted\" again");
    // The pointer taken before the rejected merge, the accepted one and the second lookup must
    // still show the old text.
    EXPECT_STREQ(before, "thirty");
    // Samples the first, a middle and the last key, none of which was assigned again, to see that
    // the merges did not disturb them.
    for (const auto& [key, expected] : std::vector<std::pair<std::string, std::string>>{
             {"key0", "one0"}, {"key16", "one16"}, {"key39", "one39"}}) {
        ASSERT_EQ(dyx_config_getstr_expand(cfg.get(), key.c_str(), &value), 0) << key;
        EXPECT_STREQ(value, expected.c_str()) << key;
    }
    // One past the last key written, so it must be unknown.
    EXPECT_EQ(dyx_config_getstr_expand(cfg.get(), "key40", &value), -ENOENT);
}

// The text comes to 417780 bytes. That takes many reads with any usual buffer size, yet stays
// below the limit of 1 MiB tested further down.
TEST(DyxIoTest, ReadsFilesLargerThanOneBuffer) {
    std::string text;
    for (int i = 0; i < 20000; ++i) {
        text += "key" + std::to_string(i) + " = value" + std::to_string(i) + "\n";
    }
    TempDir dir;
    ConfigPtr cfg(dyx_create_config());
    ASSERT_EQ(dyx_merge_config(cfg.get(), dir.write("big", text).c_str()), 0);
    EXPECT_EQ(lookup(cfg.get(), "key0"), valueOf("key0", "value0"));
    // The last line is lost or cut if reading stops early, and the first one if a later part
    // overwrites it.
    EXPECT_EQ(lookup(cfg.get(), "key19999"), valueOf("key19999", "value19999"));
}

// Up to 1 MiB is read; a larger file is refused by its size alone, however
// little of it is on disk, and leaves the set unchanged.
TEST(DyxIoTest, FileLargerThanTheLimitIsRefusedUnread) {
    // 1048576 bytes. The wide type also matters for the 3 GiB below, which would overflow a 32-bit
    // int.
    constexpr std::uintmax_t kLimit = std::uintmax_t{1} << 20;
    TempDir dir;
    std::string atLimit = "a = 2\n# ";
    // The text so far has 8 characters and one is kept for the line end, so 1048567 are added and
    // the file has exactly the allowed size. The filler belongs to a comment line, so it is valid
    // content.
    atLimit.append(kLimit - atLimit.size() - 1, 'x');
    atLimit += '\n';
    const std::string fits = dir.write("fits", atLimit);
    // Six bytes over the limit with only valid lines, so nothing but the size can be the reason
    // for refusing it.
    const std::string over = dir.write("over", atLimit + "b = 3\n");
    const std::string sparse = dir.write("sparse", "a = 4\n");
    // Extends the file with a hole: its size becomes 3 GiB while almost nothing is stored on disk.
    std::filesystem::resize_file(sparse, std::uintmax_t{3} << 30);
    ConfigPtr cfg(dyx_create_config());
    ASSERT_EQ(dyx_merge_config(cfg.get(), fits.c_str()), 0);
    EXPECT_EQ(lookup(cfg.get(), "a"), valueOf("a", "2"));
    EXPECT_EQ(dyx_merge_config(cfg.get(), over.c_str()), -EFBIG);
    EXPECT_EQ(dyx_merge_config(cfg.get(), sparse.c_str()), -EFBIG);
    // Still 2 and not the 4 of the sparse file. The missing b in turn shows that nothing was taken
    // from the file that is slightly too large.
    EXPECT_EQ(lookup(cfg.get(), "a"), valueOf("a", "2"));
    EXPECT_EQ(lookup(cfg.get(), "b"), failureOf("b", -ENOENT));
}

// Each call passes one null argument among otherwise usable ones.
TEST(DyxIoTest, NullArgumentsAreRejected) {
    ConfigPtr cfg(dyx_create_config());
    const char* value = nullptr;
    EXPECT_EQ(dyx_merge_config(nullptr, "/dev/null"), -EINVAL);
    EXPECT_EQ(dyx_merge_config(cfg.get(), nullptr), -EINVAL);
    EXPECT_EQ(dyx_config_getstr_expand(nullptr, "k", &value), -EINVAL);
    EXPECT_EQ(dyx_config_getstr_expand(cfg.get(), nullptr, &value), -EINVAL);
    // The key k is not in the set, so -EINVAL instead of -ENOENT shows that the missing output
    // pointer decides the result.
    EXPECT_EQ(dyx_config_getstr_expand(cfg.get(), "k", nullptr), -EINVAL);
    // Freeing null must simply return, as free does; the test would crash otherwise.
    dyx_free_config(nullptr);
}

// Merges path in a child process that runs as an unprivileged user, so that
// file permissions apply even when the test runs as root.
int32_t mergeAsNobody(const std::string& path) {
    const pid_t child = ::fork();
    if (child == 0) {
        // The group has to go first, since a process that has given up root may no longer change
        // it. When the test does not run as root, the child keeps the present user.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
            ::_exit(255);
        }
        dyx_config* cfg = dyx_create_config();
        // The status travels to the parent as an exit code, with its sign turned because exit
        // codes are not negative: -EACCES leaves as 13. Ending with _exit keeps the child from
        // running the exit handlers and flushing the output buffers it inherited from the test.
        const int32_t status = dyx_merge_config(cfg, path.c_str());
        dyx_free_config(cfg);
        ::_exit(-status);
    }
    int wstatus = 0;
    ::waitpid(child, &wstatus, 0);
    // Turns the exit code back into a negated errno; Linux errno values fit its eight bits. A
    // child that was killed and one that could not change its user both give -255, which no caller
    // expects.
    return WIFEXITED(wstatus) ? -WEXITSTATUS(wstatus) : -255;
}

TEST(DyxIoTest, FileErrorsAreNegatedErrnoAndLeaveSetUnchanged) {
    TempDir dir;
    std::filesystem::create_directory(dir / "subdir");
    // Serves twice: as the good file merged first, and as a plain file used like a directory to
    // provoke -ENOTDIR.
    const std::string notDir = dir.write("plain", "a = 1\n");
    // Files that are not regular files are refused without waiting: a FIFO
    // would block the open until a writer came, a device may never end.
    const std::string fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string path;
        int32_t status;
    };
    for (const Case& c : std::vector<Case>{{dir / "missing", -ENOENT},
                                           {dir / "subdir", -EISDIR},
                                           {notDir + "/below", -ENOTDIR},
                                           {"", -ENOENT},
                                           {fifo, -EINVAL},
                                           {"/dev/zero", -EINVAL}}) {
        // A new set for each case, so that a value surviving from the case before cannot hide a
        // loss.
        ConfigPtr cfg(dyx_create_config());
        ASSERT_EQ(dyx_merge_config(cfg.get(), notDir.c_str()), 0);
        EXPECT_EQ(dyx_merge_config(cfg.get(), c.path.c_str()), c.status) << c.path;
        EXPECT_EQ(lookup(cfg.get(), "a"), valueOf("a", "1"));
    }
}

TEST(DyxIoTest, UnreadableFileIsPermissionDenied) {
    TempDir dir;
    // The other user must be able to pass through the directory. Otherwise the second merge would
    // fail too, and the first would fail for the wrong reason.
    std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
    const std::string path = dir.write("secret", "a = 1\n");
    ASSERT_EQ(::chmod(path.c_str(), 0), 0);
    // Root could read the file in spite of its mode, which is why the merge runs in a child under
    // another user.
    EXPECT_EQ(mergeAsNobody(path), -EACCES);
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    // The counterpart: with only the mode changed the same child succeeds, so the refusal before
    // it came from the file's permissions.
    EXPECT_EQ(mergeAsNobody(path), 0);
}

}  // namespace
