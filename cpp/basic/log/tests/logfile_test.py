#!/usr/bin/python3
"""The SDK's log files, read back with our own decoder (jrnl.py, python's
zlib with a raw window): the daily files and the buffer file that a probe
process (brindo_probe) writes through the SDK's log, in a private log
folder and working folder per test.

    logfile_test.py PROBE [unittest arguments]
"""
import base64
import datetime
import os
import re
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import jrnl  # noqa: E402
import peers  # noqa: E402
import peers.smallfs  # noqa: E402

PROBE = None
BUFFER_SIZE = 153600
WAKE_LENGTH = 51200
BANNER = [b"SDK_VERSION: 3.2.1\n", b"SDK_ID: 0\n", b"log appender mode:0, use mmap:1\n"]
NOBODY = 65534
# Runs a probe as root without the rights that let root open any file
# whatever its mode and owner; nothing for another user.
WITHOUT_FILE_MODE_OVERRIDE = (
    ("setpriv", "--inh-caps=-dac_override,-dac_read_search",
     "--bounding-set=-dac_override,-dac_read_search", "--") if os.geteuid() == 0 else ())


class Probe:
    """A probe process answering one command at a time."""

    def __init__(self, log_dir, cwd, env=None, wrapper=()):
        environment = dict(os.environ)
        environment["PAVOK_BRINDO_LOG_DIR"] = log_dir
        environment.update(env or {})
        self.child = peers.Child(list(wrapper) + [PROBE], env=environment, cwd=cwd, stdin=True)
        self.answers = 0

    def call(self, *fields, timeout=30):
        self.child.write("\t".join(str(f) for f in fields) + "\n")
        self.answers += 1
        if self.child.wait_count("", self.answers, timeout) < self.answers:
            raise AssertionError("no answer to %r" % (fields,))
        answer = self.child.lines()[self.answers - 1]
        if not answer.startswith("ok"):
            raise AssertionError("%r answered %r" % (fields, answer))
        return answer.split()[1:]

    def log(self, text, level=2, file="src\\Probe", line=1, function="Probe::run"):
        self.call("log", level, file, line, function, text)

    def exit(self, timeout=30):
        """Asks for a clean exit; the exit status, None when it did not end
        in time."""
        self.child.write("exit\n")
        return self.child.wait(timeout)

    def kill(self):
        self.child.kill()


def local_day(tz_hours=None):
    now = datetime.datetime.now(datetime.timezone.utc)
    if tz_hours is None:
        now = now.astimezone()
    else:
        now = now.astimezone(datetime.timezone(datetime.timedelta(hours=tz_hours)))
    return now.strftime("%Y%m%d")


def random_text(length):
    """Printable text that does not compress (base64 of random bytes)."""
    return base64.b64encode(os.urandom(length)).decode()[:length]


class LogFolder(unittest.TestCase):
    """Each test has a fresh log folder (made by the opening, parents
    included) and working folder."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="brindo-log-")
        self.log_dir = os.path.join(self.tmp, "deep", "log")
        self.cwd = os.path.join(self.tmp, "work")
        os.makedirs(self.cwd)
        self.probes = []

    def tearDown(self):
        for probe in self.probes:
            probe.kill()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def probe(self, env=None, wrapper=()):
        probe = Probe(self.log_dir, self.cwd, env, wrapper)
        self.probes.append(probe)
        return probe

    def small_log_folder(self, size, inodes=None):
        try:
            fs = peers.smallfs.SmallFilesystem(self.log_dir, size, inodes)
        except peers.smallfs.SmallFilesystemUnavailable as e:
            self.skipTest("no small file system can be made here (needs root): %s" % e)
        self.addCleanup(fs.close)
        return fs

    def daily_path(self, tz_hours=None):
        return os.path.join(self.log_dir, "Brindo_%s.jrnl" % local_day(tz_hours))

    def buffer_path(self):
        return os.path.join(self.log_dir, "Brindo.mmap2")

    def blocks(self, tz_hours=None):
        path = self.daily_path(tz_hours)
        return jrnl.read_file(path) if os.path.exists(path) else []

    def file_text(self, tz_hours=None):
        return b"".join(b.text() for b in self.blocks(tz_hours))

    def text_so_far(self, tz_hours=None):
        """The decoded daily file, or nothing while the writer is still in
        the middle of appending a block (a reader may see part of it)."""
        try:
            return self.file_text(tz_hours)
        except jrnl.FormatError:
            return b""

    def wait_for(self, *texts, timeout=15, tz_hours=None):
        """Waits until every text is in the decoded daily file."""
        ok = peers.wait_until(
            lambda: all(t in self.text_so_far(tz_hours) for t in texts), timeout=timeout,
            poll=0.05)
        self.assertTrue(ok, "%r not in the daily file: %r" % (texts, self.file_text(tz_hours)))

    def assert_absent_for(self, text, seconds):
        """The text does not reach the daily file within `seconds`."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            self.assertNotIn(text, self.file_text())
            time.sleep(0.05)

    def check_buffered_block(self, block):
        """A block from the buffer: chunk lengths plus 2 per chunk make up
        the payload, and its chunks inflate to whole lines."""
        chunks = block.chunks()
        self.assertEqual(sum(len(c) + 2 for c in chunks), len(block.payload))
        self.assertTrue(block.text().endswith(b"\n"))
        return chunks

    def check_one_process(self, blocks):
        """The blocks of one process: compressed ones numbered 1, 2, ...;
        hours within the day; notes are plain blocks without chunks."""
        compressed = [b for b in blocks if b.compressed]
        self.assertEqual([b.sequence for b in compressed], list(range(1, len(compressed) + 1)))
        for block in blocks:
            self.assertIn(block.end_hour, (block.begin_hour, (block.begin_hour + 1) % 24))
            if block.compressed:
                self.check_buffered_block(block)
            else:
                self.assertEqual(block.sequence, 0)


class FilesTest(LogFolder):
    def test_lines_reach_the_daily_file_in_blocks_that_decode(self):
        probe = self.probe()
        probe.log("logged before the opening")
        probe.call("assert", "src\\Probe", 7, "asserted_before_opening")
        probe.call("init")
        self.assertTrue(os.path.isdir(self.log_dir))
        texts = ["level %d line" % level for level in range(5)]
        for level, text in enumerate(texts):
            probe.log(text, level=level)
        probe.log("100%s %d %n are not formats here")
        # Packs to about 10,500 bytes: three chunks of one line.
        long_line = random_text(14000)
        probe.log(long_line)
        probe.call("assert", "src\\Probe", 8, "asserted_after_opening")
        probe.call("flush")
        self.wait_for(b"asserted_after_opening")
        probe.log("second block")
        probe.call("flush")
        self.wait_for(b"second block")

        names = [n for n in os.listdir(self.log_dir) if n.endswith(".jrnl")]
        self.assertEqual(names, [os.path.basename(self.daily_path())])
        blocks = self.blocks()
        self.check_one_process(blocks)
        self.assertEqual([b.sequence for b in blocks], [1, 2])

        lines = b"".join(b.text() for b in blocks).splitlines(keepends=True)
        self.assertTrue(lines[0].startswith(b"^^^^^^^^^^"), lines[0])
        self.assertRegex(lines[1], rb"^del time out files time: \d+\n$")
        self.assertRegex(lines[2], rb"^get mmap time: \d+\n$")
        self.assertEqual(lines[3:6], BANNER)
        bodies = [line.split(b"][", 5)[-1] for line in lines[6:]]
        expected = [t.encode() + b"\n" for t in texts]
        expected += [b"100%s %d %n are not formats here\n", long_line.encode() + b"\n",
                     b"[ASSERT(asserted_after_opening)]\n", b"second block\n"]
        self.assertEqual(bodies, expected)
        for line, letter in zip(lines[6:], b"VDIWEIIFI"):
            self.assertEqual(line[:3], b"[%c]" % letter)
        self.assertNotIn(b"before", b"".join(lines))

        # Each chunk inflates to one whole line, but the long line, which
        # takes several.
        grouped, chunk_counts, current, count = [], [], b"", 0
        for chunk in blocks[0].inflated_chunks():
            current += chunk
            count += 1
            if current.endswith(b"\n"):
                grouped.append(current)
                chunk_counts.append(count)
                current, count = b"", 0
        self.assertEqual(current, b"")
        self.assertEqual(grouped, lines[:-1])
        long_index = [i for i, line in enumerate(grouped) if long_line.encode() in line][0]
        self.assertGreaterEqual(chunk_counts.pop(long_index), 2)
        self.assertEqual(set(chunk_counts), {1})

    def test_line_head_with_time_ids_file_and_function(self):
        probe = self.probe({"TZ": "CST-8"})
        probe.call("init")
        pid, main_tid = (int(x) for x in probe.call("ids"))
        self.assertEqual(main_tid, pid)
        before = datetime.datetime.now(datetime.timezone.utc)
        probe.call("log", 2, "src\\Impl", 120, "Impl::start", "start push")
        other_tid = int(probe.call("thread-log", 3, "src/dir/Impl.cpp", 7,
                                   "void __thiscall Impl::start(int)", "from a worker")[0])
        after = datetime.datetime.now(datetime.timezone.utc)
        self.assertNotEqual(other_tid, main_tid)
        probe.call("flush")
        self.wait_for(b"from a worker", tz_hours=8)

        lines = self.file_text(tz_hours=8).splitlines(keepends=True)
        main_line = [line for line in lines if b"start push" in line]
        self.assertEqual(len(main_line), 1)
        m = re.fullmatch(
            rb"\[I\]\[(\d{4}-\d\d-\d\d) \+8\.0 (\d\d:\d\d:\d\d)\.(\d{3})\]\[%d, %d\*\]\[\]"
            rb"\[Impl, Impl::start, 120\]\[start push\n" % (pid, pid), main_line[0])
        self.assertIsNotNone(m, main_line[0])
        logged = datetime.datetime.strptime(
            (m.group(1) + b" " + m.group(2)).decode(), "%Y-%m-%d %H:%M:%S").replace(
                tzinfo=datetime.timezone(datetime.timedelta(hours=8)))
        self.assertLessEqual(before.replace(microsecond=0), logged)
        self.assertLessEqual(logged, after)

        worker_line = [line for line in lines if b"from a worker" in line]
        self.assertEqual(len(worker_line), 1)
        self.assertRegex(worker_line[0],
                         rb"^\[W\]\[[^]]+\]\[%d, %d\]\[\]\[Impl.cpp, start, 7\]\[from a worker\n$"
                         % (pid, other_tid))

    def test_sequence_after_65535_is_1(self):
        probe = self.probe()
        probe.call("seq", 65535)
        probe.call("init")
        probe.call("flush")
        self.wait_for(b"SDK_ID: 0")
        probe.log("after the wrap")
        probe.call("flush")
        self.wait_for(b"after the wrap")
        self.assertEqual([b.sequence for b in self.blocks()], [65535, 1])

    def test_a_fifo_at_the_journal_name_is_never_waited_on(self):
        """Nothing reads the FIFO: a writer that opened it would wait for
        ever, and the clean exit with it."""
        os.makedirs(self.log_dir)
        os.mkfifo(self.daily_path())
        probe = self.probe()
        probe.call("init")
        for i in range(100):
            probe.log("line %d" % i)
        probe.call("flush")
        self.assertEqual(probe.exit(), 0)
        self.assertTrue(stat.S_ISFIFO(os.lstat(self.daily_path()).st_mode))


class WriterTest(LogFolder):
    def test_switch_file_moves_every_line_at_once(self):
        with open(os.path.join(self.cwd, "outlog_direct.txt"), "w"):
            pass
        probe = self.probe()
        probe.call("init")
        for text in ("first", "second", "third"):
            probe.log(text)
            self.wait_for(text.encode())
        self.check_one_process(self.blocks())

    def test_level_5_flush_and_full_buffer_wake_the_writer(self):
        probe = self.probe()
        probe.call("init")
        probe.log("quiet line")
        self.assert_absent_for(b"quiet line", 0.5)
        probe.log("fatal line", level=5)
        self.wait_for(b"quiet line", b"fatal line")

        probe.log("waits for a flush")
        self.assert_absent_for(b"waits for a flush", 0.5)
        probe.call("flush")
        self.wait_for(b"waits for a flush")

        # Incompressible lines (about 760 packed bytes each) until the
        # buffer holds 51,200 bytes, as its file's header tells; until then
        # nothing moves.
        logged = []
        while True:
            self.assertLess(len(logged), 200, "the buffer never filled")
            text = random_text(1000)
            probe.log(text)
            logged.append(text)
            with open(self.buffer_path(), "rb") as f:
                header = f.read(jrnl.HEADER.size)
            magic, _, _, _, payload, _ = jrnl.HEADER.unpack(header)
            if magic == 0 or jrnl.HEADER.size + payload >= WAKE_LENGTH:
                break  # moved already, or about to be
            self.assertNotIn(logged[0].encode(), self.text_so_far())
        self.wait_for(logged[-1].encode())
        block = [b for b in self.blocks() if logged[0].encode() in b.text()][0]
        chunks = self.check_buffered_block(block)
        length = jrnl.HEADER.size + len(block.payload)
        self.assertGreaterEqual(length, WAKE_LENGTH)
        # Without the last line the block was below the wake length.
        self.assertLess(length - len(chunks[-1]) - 2, WAKE_LENGTH)
        self.assertIn(logged[-1].encode(), block.inflated_chunks()[-1])

    def test_clean_exit_moves_the_buffer_and_zeroes_its_file(self):
        probe = self.probe()
        probe.call("init")
        probe.log("last words")
        self.assertEqual(probe.exit(timeout=30), 0, "the exit waited for the writer")
        lines = self.file_text().splitlines()
        self.assertIn(b"last words", lines[-2])
        self.assertRegex(lines[-1], rb"^\${10}\w{3} [ \d]\d \d{4}\$\$\$[\d:]{8}\${10}\[\d+,\d+\]")
        with open(self.buffer_path(), "rb") as f:
            data = f.read()
        self.assertEqual(len(data), BUFFER_SIZE)
        self.assertFalse(any(data))
        self.check_one_process(self.blocks())


class RecoveryTest(LogFolder):
    def test_lines_of_a_killed_process_reach_the_next_ones_file(self):
        crashed = self.probe()
        crashed.call("init")
        crashed_pid = int(crashed.call("ids")[0])
        for i in range(3):
            crashed.log("crashed line %d" % i)
        buffered = jrnl.read_file(self.buffer_path(), buffer=True)
        self.assertEqual(len(buffered), 1)
        self.assertIn(b"crashed line 2", buffered[0].text())
        crashed.kill()
        self.assertNotIn(b"crashed line", self.file_text())

        probe = self.probe()
        probe.call("init")
        pid = int(probe.call("ids")[0])
        probe.call("flush")
        self.wait_for(b"SDK_ID: 0")
        self.assertEqual(probe.exit(), 0)

        blocks = self.blocks()
        self.assertEqual(blocks[0].text(), b"~~~~~ begin of mmap ~~~~~\n")
        old = blocks[1]
        self.assertEqual(old.sequence, 1)
        self.check_buffered_block(old)
        old_lines = old.text().splitlines(keepends=True)
        self.assertEqual(old_lines[3:6], BANNER)
        self.assertEqual([line.split(b"][", 5)[-1] for line in old_lines[6:]],
                         [b"crashed line %d\n" % i for i in range(3)])
        self.assertIn(b"[%d, %d*]" % (crashed_pid, crashed_pid), old_lines[6])
        self.assertRegex(blocks[2].text(), rb"^~~~~~ end of mmap ~~~~~\[%d,%d\]\[" % (pid, pid))
        self.assertFalse(blocks[2].compressed)
        own = blocks[3:]
        self.check_one_process(own)
        own_lines = b"".join(b.text() for b in own).splitlines(keepends=True)
        self.assertEqual(own_lines[3:6], BANNER)

    def test_foreign_buffer_file_is_discarded_with_a_note(self):
        cases = [
            ("payload longer than the mapping", 5, 200000, 0, BUFFER_SIZE),
            ("payload near 2^32", 5, 0xFFFFFFF0, 0, BUFFER_SIZE),
            ("payload without room for the end mark", 3, BUFFER_SIZE - 13, 0, BUFFER_SIZE),
            ("reserved bytes set", 5, 100, 7, BUFFER_SIZE),
            ("smaller file", 5, 100, 0, 4096),
            ("larger file", 5, 100, 0, 200000),
        ]
        marker = b"FOREIGN-MARKER"
        for name, magic, length, reserved, size in cases:
            with self.subTest(name):
                shutil.rmtree(self.log_dir, ignore_errors=True)
                os.makedirs(self.log_dir)
                data = bytearray(size)
                data[:13] = jrnl.HEADER.pack(magic, 1, 0, 0, length, reserved)
                for at in (13, size // 2, size - 100):
                    data[at:at + len(marker)] = marker
                with open(self.buffer_path(), "wb") as f:
                    f.write(data)

                probe = self.probe()
                probe.call("init")
                with open(self.buffer_path(), "rb") as f:
                    opened = f.read()
                self.assertEqual(len(opened), BUFFER_SIZE)
                self.assertNotIn(marker, opened)
                self.assertIn(b"SDK_ID: 0", jrnl.read_blocks(opened, buffer=True)[0].text())
                self.assertEqual(probe.exit(), 0)

                with open(self.daily_path(), "rb") as f:
                    self.assertNotIn(marker, f.read())
                blocks = self.blocks()
                self.assertFalse(blocks[0].compressed)
                self.assertRegex(blocks[0].text(),
                                 rb"^~~~~~ discarded the old log buffer \(.+\) ~~~~~\n$")
                self.assertNotIn(b"begin of mmap", self.file_text())
                self.check_one_process(blocks)
                with open(self.buffer_path(), "rb") as f:
                    self.assertFalse(any(f.read()))

    def test_old_files_and_folders_are_cleaned_at_opening(self):
        os.makedirs(self.log_dir)

        def path(*parts):
            return os.path.join(self.log_dir, *parts)

        def make(*parts, age_days=None):
            os.makedirs(os.path.dirname(path(*parts)), exist_ok=True)
            with open(path(*parts), "w") as f:
                f.write("x")
            if age_days is not None:
                touch(path(*parts), age_days)

        def touch(target, age_days):
            subprocess.run(["touch", "-d", "%d days ago" % age_days, target], check=True)

        make("Brindo_20000101.jrnl", age_days=11)
        make("recent.jrnl", age_days=9)
        make("old-folder", "a.txt")
        make("old-folder", "nested", "inner.txt", age_days=30)
        touch(path("old-folder"), 11)
        make("recent-folder", "old.txt", age_days=30)

        probe = self.probe()
        probe.call("init")
        self.assertEqual(probe.exit(), 0)
        self.assertFalse(os.path.exists(path("Brindo_20000101.jrnl")))
        self.assertTrue(os.path.exists(path("recent.jrnl")))
        self.assertTrue(os.path.isdir(path("old-folder")))
        self.assertFalse(os.path.exists(path("old-folder", "a.txt")))
        self.assertTrue(os.path.exists(path("old-folder", "nested", "inner.txt")))
        self.assertTrue(os.path.exists(path("recent-folder", "old.txt")))


class FullDiskTest(LogFolder):
    """The log folder on a small tmpfs of its own (a private mount
    namespace of this program): the buffer file must have its disk blocks
    before it is mapped, or the first write to a page without one kills
    the process (SIGBUS)."""

    def make_buffer_file(self, kind):
        path = self.buffer_path()
        if kind == "sparse":
            with open(path, "wb") as f:
                f.truncate(BUFFER_SIZE)
        elif kind == "small":
            with open(path, "wb") as f:
                f.write(b"\x05" + b"\x00" * 4095)

    def test_a_buffer_file_without_room_on_the_disk_falls_back_to_memory(self):
        cases = [
            ("no buffer file", None),
            ("a sparse file of the buffer's size", "sparse"),
            ("a file of another size", "small"),
        ]
        for name, kind in cases:
            with self.subTest(name):
                fs = self.small_log_folder(256 * 1024)
                self.make_buffer_file(kind)
                # Room for the daily file's few blocks, not for the buffer's.
                self.assertEqual(fs.fill(leave=24 * 1024), 24 * 1024)
                probe = self.probe()
                probe.call("init")
                probe.log("lines after a full disk")
                self.assertEqual(probe.exit(), 0)
                text = self.file_text()
                self.assertIn(b"log appender mode:0, use mmap:0\n", text)
                self.assertIn(b"lines after a full disk", text)
                if os.path.exists(self.buffer_path()):
                    self.assertEqual(os.stat(self.buffer_path()).st_blocks, 0,
                                     "no block was taken for a buffer that is not used")
                fs.close()

    def test_a_sparse_buffer_file_gets_its_blocks_before_it_is_mapped(self):
        fs = self.small_log_folder(1024 * 1024)
        self.make_buffer_file("sparse")
        fs.fill(leave=512 * 1024)
        probe = self.probe()
        probe.call("init")
        self.assertGreaterEqual(os.stat(self.buffer_path()).st_blocks * 512, BUFFER_SIZE)
        probe.log("lines in the mapped buffer")
        self.assertEqual(probe.exit(), 0)
        text = self.file_text()
        self.assertIn(BANNER[2], text)
        self.assertIn(b"lines in the mapped buffer", text)


class RecursionTest(LogFolder):
    def test_a_record_logged_while_storing_leaves_one_note(self):
        probe = self.probe()
        probe.call("init")
        pid = int(probe.call("ids")[0])
        probe.call("recurse-once", "inner text")
        probe.log("next")
        probe.call("flush")
        self.wait_for(b"next")

        blocks = self.blocks()
        notes = [b for b in blocks if not b.compressed]
        self.assertEqual(len(notes), 1)
        self.assertRegex(
            notes[0].text(),
            rb"^\[F\]\[[^]]+\]\[%d, %d\*\]\[\]\[hook, Probe::hook, 1\]"
            rb"\[ERROR!!! zvclogger_appender Recursive calls!!!, count:2\ninner text$"
            % (pid, pid))
        holder = [b for b in blocks if b.compressed and b"next" in b.text()][0]
        self.assertLess(notes[0].offset, holder.offset)
        stored = b"".join(b.text() for b in blocks if b.compressed).splitlines()
        self.assertEqual(sum(line.endswith(b"[outer") for line in stored), 1)
        self.assertFalse(any(b"inner text" in line for line in stored))
        self.check_one_process(blocks)

    def test_nothing_is_stored_above_depth_10(self):
        probe = self.probe()
        probe.call("init")
        probe.call("recurse-deep")
        probe.log("after")
        probe.call("flush")
        self.wait_for(b"after")

        blocks = self.blocks()
        notes = [b.text() for b in blocks if not b.compressed]
        self.assertEqual(len(notes), 9)
        for depth, note in zip(range(2, 11), notes):
            self.assertIn(b"Recursive calls!!!, count:%d\n" % depth, note)
            self.assertTrue(note.endswith(b"A %d" % depth), note)
        bodies = [line.split(b"][", 5)[-1]
                  for b in blocks if b.compressed for line in b.text().splitlines()]
        # A store logs from inside itself before its own line goes in.
        self.assertEqual(bodies[6:],
                         [b"B %d" % d for d in range(10, 1, -1)] + [b"outer", b"after"])
        text = self.file_text()
        for deeper in (b"count:11", b"A 11", b"B 11"):
            self.assertNotIn(deeper, text)
        self.check_one_process(blocks)


class SharedFolderTest(LogFolder):
    """Processes that share one log folder (hosts started from one program
    folder): each writes files of its own, the first those named Brindo,
    the next ones while it runs Brindo-2, Brindo-3..."""

    def journal(self, prefix):
        return os.path.join(self.log_dir, "%s_%s.jrnl" % (prefix, local_day()))

    def lines_of(self, prefix, one_process=True):
        blocks = jrnl.read_file(self.journal(prefix))
        if one_process:
            self.check_one_process(blocks)
        return b"".join(b.text() for b in blocks).splitlines()

    def bodies(self, lines, marker):
        return [line.split(b"][", 5)[-1] for line in lines if marker in line]

    def log_in_turn(self, labelled, count=300):
        """Each probe logs "LABEL i" for i below `count`, the probes in turn,
        with a flush every 50 lines; then each exits cleanly."""
        for i in range(count):
            for probe, label in labelled:
                probe.log("%s %d" % (label.decode(), i))
            if i % 50 == 49:
                for probe, _ in labelled:
                    probe.call("flush")
        for probe, _ in labelled:
            self.assertEqual(probe.exit(), 0)

    def assert_journal_of(self, prefix, own, labels, count=300):
        """The journal reads whole, as one process's, with its banner (the
        buffer mapped), every line labelled `own` in order and no line of
        the other labels."""
        lines = self.lines_of(prefix)
        self.assertEqual(lines[3:6], [b.rstrip(b"\n") for b in BANNER])
        self.assertEqual(self.bodies(lines, own), [b"%s %d" % (own, i) for i in range(count)])
        for other in labels:
            if other != own:
                self.assertEqual(self.bodies(lines, other), [])

    def log_files(self):
        return sorted(n for n in os.listdir(self.log_dir) if n.endswith((".jrnl", ".mmap2")))

    def test_two_processes_on_one_folder_each_write_a_whole_journal(self):
        first = self.probe()
        first.call("init")
        second = self.probe()
        second.call("init")
        labelled = [(first, b"first line"), (second, b"second line")]
        self.log_in_turn(labelled)

        day = local_day()
        self.assertEqual(sorted(os.listdir(self.log_dir)),
                         ["Brindo-2.mmap2", "Brindo-2_%s.jrnl" % day, "Brindo.mmap2",
                          "Brindo_%s.jrnl" % day])
        for prefix, (_, own) in zip(("Brindo", "Brindo-2"), labelled):
            with self.subTest(prefix):
                self.assert_journal_of(prefix, own, [label for _, label in labelled])
                with open(os.path.join(self.log_dir, prefix + ".mmap2"), "rb") as f:
                    self.assertFalse(any(f.read()), "left zeroed at the exit")

    def unopenable_buffer_files(self):
        """(kind, maker, wrapper of the probes): things at a buffer file's
        name that the probes cannot open as one. The file of another user
        (mode 0600, as a run under another account leaves it) keeps root
        out only without its right to override file modes, so as root the
        probes run without it."""
        def folder(path):
            os.mkdir(path)

        def fifo(path):
            os.mkfifo(path)

        def unix_socket(path):
            with socket.socket(socket.AF_UNIX) as listener:
                listener.bind(path)

        def file_of_another_user(path):
            with open(path, "wb") as f:
                f.write(bytes(BUFFER_SIZE))
            if os.geteuid() == 0:
                os.chown(path, NOBODY, NOBODY)
                os.chmod(path, 0o600)
            else:
                os.chmod(path, 0)

        return [("a folder", folder, ()), ("a FIFO", fifo, ()), ("a socket", unix_socket, ()),
                ("a file of another user", file_of_another_user, WITHOUT_FILE_MODE_OVERRIDE)]

    def test_a_name_whose_buffer_file_cannot_be_opened_is_passed_over(self):
        """Brindo-2.mmap2 is no buffer file the probes can open: the three
        take Brindo, Brindo-3 and Brindo-4 and each journal is one
        process's. The FIFO is never waited on: "init" answers."""
        labels = [b"first line", b"second line", b"third line"]
        for kind, make, wrapper in self.unopenable_buffer_files():
            with self.subTest(kind):
                shutil.rmtree(self.log_dir, ignore_errors=True)
                os.makedirs(self.log_dir)
                in_the_way = os.path.join(self.log_dir, "Brindo-2.mmap2")
                make(in_the_way)
                opened = subprocess.run(
                    list(wrapper) + ["/bin/sh", "-c", 'exec 3<>"$1"', "sh", in_the_way],
                    stderr=subprocess.DEVNULL)
                # A FIFO opens for reading and writing, but is no regular file.
                if kind != "a FIFO":
                    self.assertNotEqual(opened.returncode, 0, "the probes may open it")
                found = os.lstat(in_the_way)

                labelled = []
                for label in labels:
                    probe = self.probe(wrapper=wrapper)
                    probe.call("init")
                    labelled.append((probe, label))
                self.log_in_turn(labelled)

                day = local_day()
                self.assertEqual(self.log_files(),
                                 ["Brindo-2.mmap2", "Brindo-3.mmap2", "Brindo-3_%s.jrnl" % day,
                                  "Brindo-4.mmap2", "Brindo-4_%s.jrnl" % day, "Brindo.mmap2",
                                  "Brindo_%s.jrnl" % day])
                for prefix, label in zip(("Brindo", "Brindo-3", "Brindo-4"), labels):
                    self.assert_journal_of(prefix, label, labels)
                left = os.lstat(in_the_way)
                self.assertEqual((left.st_mode, left.st_ino, left.st_size, left.st_mtime_ns),
                                 (found.st_mode, found.st_ino, found.st_size, found.st_mtime_ns))

    def test_with_no_inode_left_later_processes_keep_out_of_the_first_journal(self):
        fs = self.small_log_folder(4 * 1024 * 1024, inodes=64)
        first = self.probe()
        first.call("init")
        first.call("flush")
        self.wait_for(b"SDK_ID: 0")
        self.assertGreater(fs.fill_inodes(), 0)
        self.assertEqual(os.statvfs(self.log_dir).f_ffree, 0)

        # No buffer file can be made for them, nor a journal of their own:
        # their lines are lost, the first process's journal stays whole.
        labels = [b"first line", b"second line", b"third line"]
        labelled = [(first, labels[0])]
        for label in labels[1:]:
            probe = self.probe()
            probe.call("init")
            labelled.append((probe, label))
        self.log_in_turn(labelled)

        self.assertEqual(self.log_files(), ["Brindo.mmap2", "Brindo_%s.jrnl" % local_day()])
        self.assert_journal_of("Brindo", labels[0], labels)

    def test_a_name_is_taken_again_once_free_and_a_crashed_buffer_reaches_its_journal(self):
        first = self.probe()
        first.call("init")
        crashed = self.probe()
        crashed.call("init")
        crashed.log("crashed second line")
        crashed.kill()
        self.assertEqual(first.exit(), 0)

        # Both names are free again: the next two processes take them in
        # turn, and the one that takes Brindo-2 writes out what the killed
        # process left in its buffer.
        third = self.probe()
        third.call("init")
        fourth = self.probe()
        fourth.call("init")
        fourth.log("fourth line")
        third.log("third line")
        self.assertEqual(fourth.exit(), 0)
        self.assertEqual(third.exit(), 0)

        second_journal = jrnl.read_file(self.journal("Brindo-2"))
        texts = [b.text() for b in second_journal]
        self.assertIn(b"~~~~~ begin of mmap ~~~~~\n", texts)
        joined = b"".join(texts)
        self.assertLess(joined.index(b"crashed second line"), joined.index(b"fourth line"))
        # Written by the first process, then the third.
        first_journal = b"".join(self.lines_of("Brindo", one_process=False))
        self.assertNotIn(b"crashed second line", first_journal)
        self.assertIn(b"third line", first_journal)
        self.assertNotIn(b"third line", joined)


if __name__ == "__main__":
    PROBE = sys.argv.pop(1)
    unittest.main()
