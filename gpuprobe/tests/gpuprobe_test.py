#!/usr/bin/python3
"""gpuprobe end to end: the program with the scripted stand-in of
platform/nvml, its figures read by this process (as the front end reads
them) through the mapping "MyFileMappingObject", opened as the
Windows-objects layer's README says (platform/winobj/peer).

    gpuprobe_test.py PATH-OF-GPUPROBE [unittest arguments]
"""

import ctypes
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', '..', 'platform', 'winobj',
                                'peer'))

from winobj_peer import Mapping  # noqa: E402
from peers.sandbox import refuse_shared_mappings  # noqa: E402

PROBE = None
NAME = 'MyFileMappingObject'
SIZE = 4096
# The probe ends with -1 on a failure of the GPU library.
FAILED = 255


def figure(mm):
    """The UTF-16LE text at offset 0, up to its 16-bit zero. The first
    eight bytes are read in one aligned load, as the probe stores a figure
    of up to three digits."""
    data = ctypes.c_uint64.from_buffer(mm, 0).value.to_bytes(8, 'little')
    data += bytes(mm[8:24])
    units = []
    for off in range(0, len(data), 2):
        unit = data[off] | data[off + 1] << 8
        if unit == 0:
            return ''.join(units)
        units.append(chr(unit))
    return None  # no terminator where one must be


class Probe(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix='gpuprobe-test-')
        self.objects = os.path.join(self.dir, 'objects')
        # this process opens the objects too
        self.saved_dir = os.environ.get('WINOBJ_DIR')
        os.environ['WINOBJ_DIR'] = self.objects
        self.procs = []
        self.mappings = []

    def tearDown(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
            p.communicate()
        for m in self.mappings:
            m.close()
        shutil.rmtree(self.dir, ignore_errors=True)
        if self.saved_dir is None:
            os.environ.pop('WINOBJ_DIR', None)
        else:
            os.environ['WINOBJ_DIR'] = self.saved_dir

    def env(self, script=None):
        env = dict(os.environ)
        env['WINOBJ_DIR'] = self.objects
        # never the machine's own library, if it has one
        env['PAVOK_NVML_LIBRARY'] = '/nonexistent/libnvidia-ml.so.1'
        env.pop('PAVOK_NVML_SCRIPT', None)
        if script is not None:
            path = os.path.join(self.dir, 'nvml-script')
            with open(path, 'w') as f:
                f.write(script)
            env['PAVOK_NVML_SCRIPT'] = path
        return env

    def mapping(self, size=SIZE):
        """The front end's view, held for the whole test so that it
        outlives the probe."""
        m = Mapping(NAME, size)
        self.mappings.append(m)
        return m

    def start(self, script=None, preexec_fn=None):
        p = subprocess.Popen([PROBE], env=self.env(script),
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             preexec_fn=preexec_fn)
        self.procs.append(p)
        return p

    def run_to_end(self, script=None, preexec_fn=None):
        p = self.start(script, preexec_fn)
        out, err = p.communicate(timeout=30)
        return p.returncode, out, err

    def test_figures_are_read_in_turn_each_with_its_terminator(self):
        m = self.mapping()
        p = self.start('device name=Scripted GPU\n'
                       'util device=0 gpu=100\n'
                       'util device=0 from_ms=1000 gpu=7\n')
        seen = []
        raw = {}
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and p.poll() is None:
            text = figure(m.mm)
            if not seen or seen[-1] != text:
                seen.append(text)
                raw[text] = bytes(m.mm[0:2 * len(text or '') + 2])
            if text == '7':
                break
            time.sleep(0.002)
        self.assertIsNone(p.poll(), 'the probe ended')
        # (nothing yet,) 100 (UTF-16LE and a 16-bit zero), then 7, and no
        # figure half written between them
        if seen and seen[0] == '':
            seen.pop(0)
        self.assertEqual(['100', '7'], seen)
        self.assertEqual(b'1\x000\x000\x00\x00\x00', raw['100'])
        self.assertEqual(b'7\x00\x00\x00', raw['7'])
        time.sleep(0.2)
        self.assertEqual('7', figure(m.mm))
        p.kill()
        out, _ = p.communicate()
        self.assertEqual(b'', out)

    def test_failures_end_the_probe(self):
        # (what, script, exit code, standard output, figure left behind)
        util_fails = ('fail op=nvmlDeviceGetUtilizationRates code=15 '
                      'text=GPU is lost\n')
        cases = [
            ('no library and no script', None, FAILED, b'', ''),
            ('the device count fails',
             'device name=a\nfail op=nvmlDeviceGetCount_v2 code=3 '
             'text=Not Supported\n', FAILED, b'', ''),
            ('init fails, so the count does',
             'device name=a\nfail op=nvmlInit_v2 code=9 text=Driver Not '
             'Loaded\n', FAILED, b'', ''),
            ('no device', 'count value=0\n', FAILED, b'', ''),
            ('a handle fails',
             'device name=a\nfail op=nvmlDeviceGetHandleByIndex_v2 code=3 '
             'text=x\n', FAILED, b'', ''),
            ('more devices counted than there are', 'device name=a\n'
             'util device=0 gpu=20\ncount value=2\n', FAILED, b'', '20'),
            ('a name fails',
             'device name=a\nfail op=nvmlDeviceGetName code=3 text=x\n',
             FAILED, b'', ''),
            ('a name too long for 64 bytes',
             'device name=%s\n' % ('n' * 64), FAILED, b'', ''),
            ('utilisation fails', 'device name=a\n' + util_fails, FAILED,
             b'Failed to get utilization rates: GPU is lost', ''),
            ('memory fails',
             'device name=a\nutil device=0 gpu=3\n'
             'fail op=nvmlDeviceGetMemoryInfo code=8 after_calls=40 '
             'text=Memory gone\n', FAILED,
             b'Failed to get memory info: Memory gone', '3'),
            # device 1 fails after its figures were published in turn
            # with device 0's: the one written last is device 0's
            ('the second device fails',
             'device name=first\ndevice name=%s\n'
             'util device=0 gpu=30\nutil device=1 gpu=60\n'
             'fail op=nvmlDeviceGetUtilizationRates code=15 device=1 '
             'after_calls=50 text=GPU is lost\n' % ('n' * 63), FAILED,
             b'Failed to get utilization rates: GPU is lost', '30'),
        ]
        for what, script, code, out, left in cases:
            with self.subTest(what):
                m = Mapping(NAME, SIZE)
                try:
                    rc, got, err = self.run_to_end(script)
                    self.assertEqual(code, rc, err)
                    self.assertEqual(out, got)
                    self.assertEqual(left, figure(m.mm))
                    if not left:
                        self.assertEqual(bytes(SIZE), bytes(m.mm))
                finally:
                    m.close()

    def test_a_mapping_that_cannot_be_made_ends_with_one(self):
        script = 'device name=a\nutil device=0 gpu=5\n'
        # a folder others may enter
        os.mkdir(self.objects, 0o755)
        rc, out, _ = self.run_to_end(script)
        self.assertEqual(1, rc)
        self.assertEqual(b'', out)
        # a mapping of that name, smaller than 4096 bytes
        os.chmod(self.objects, 0o700)
        small = self.mapping(100)
        rc, out, _ = self.run_to_end(script)
        self.assertEqual(1, rc)
        self.assertEqual(bytes(100), bytes(small.mm))

    def test_a_mapping_that_cannot_be_mapped_ends_with_zero(self):
        # The kernel refuses the probe every shared mapping, as a
        # restricted host could.
        sandbox = refuse_shared_mappings()
        if sandbox is None:
            self.skipTest('no seccomp filter for this processor')
        script = 'device name=a\nutil device=0 gpu=5\n'
        # Alone, the probe made the mapping and removed it again: it closed
        # its handle before it ended.
        rc, out, err = self.run_to_end(script, sandbox)
        self.assertEqual(0, rc, err)
        self.assertEqual(b'', out)
        self.assertEqual([], os.listdir(self.objects))
        # Beside the front end's view, which it never writes.
        m = self.mapping()
        rc, out, err = self.run_to_end(script, sandbox)
        self.assertEqual(0, rc, err)
        self.assertEqual(b'', out)
        self.assertEqual(bytes(SIZE), bytes(m.mm))


if __name__ == '__main__':
    PROBE = sys.argv.pop(1)
    unittest.main()
