"""Read and write KDR archives through libkelvadorin's C interface (ctypes; nothing is compiled).

    import kelvadorin

    with kelvadorin.Writer("out.kdr") as writer:      # finished when the block ends,
        writer.add("vuz/portal", 0x0E00000E, 0x0E, b"...")  # abandoned if it raises
    with kelvadorin.Archive("out.kdr") as archive:
        data = archive["vuz/portal", 0x0E00000E]           # or archive.get(...)
        for namespace, file_id in archive: ...             # the keys, in archive order
        picture = archive.texture("vuz/portal", 0x06000001)  # .width, .height, .rgba
        picture.save_png("texture.png")

Finding the library. The shared library libkelvadorin.so is loaded on first use, from:
  1. the path in the environment variable KELVADORIN_LIBRARY, when it is set (and then
     from nowhere else);
  2. the path an install wrote into the package (kelvadorin/_library_path.py: cmake --install
     writes where it put the library, pip where pkg-config says it is);
  3. libkelvadorin.so beside this package (python/kelvadorin/), for a copy shipped with it;
  4. the source tree's default build folder, build/kelvadorin/capi/ (what `make build` makes);
  5. the lib folder of this Python's prefix, and /usr/local/lib;
  6. the system loader's search path (LD_LIBRARY_PATH, /etc/ld.so.conf).
When none loads, ImportError lists every place tried and says how to install the library.

Errors. Every failure the library reports is a KelvadorinError, with the library's
message (the one the kdr command prints: it names the archive and the entry) in
`.message` and its status code in `.status`, and also the built-in exception a Python
caller expects:
  - I/O failures are OSError, of the subclass Python itself picks for the errno
    (FileNotFoundError for a missing file, PermissionError, IsADirectoryError, ...), with
    `.errno` (None when the system gave none) and `.filename`;
  - a missing entry is NotFoundError, a KeyError;
  - a closed Archive or a finished, abandoned or closed Writer is ClosedError, a
    ValueError; an invalid namespace label is InvalidNamespaceError, a ValueError;
  - a record with no picture is UnsupportedError, and a picture over the pixel budget
    TooLargeError, both ValueErrors;
  - memory that runs out for a read or a picture is KelvadorinMemoryError, a MemoryError
    naming the archive and the entry;
  - a file that is not a KDR archive, or corrupt data, is a plain KelvadorinError
    (status FORMAT).
A file id or type id outside 0..0xFFFFFFFF raises ValueError; a wrong argument type
raises TypeError. `kelvadorin.__version__` is the loaded library's version.

Threads. Any object here may be used from several threads; nothing a thread does to it can
crash the interpreter. One Archive is read from several threads at once; its close() returns
at once, later reads raise ClosedError, and the archive is released when the reads in flight
are done. Calls on one Writer, and on one EntryIterator, take turns: each waits for the one
running.

Writing. A Writer never destroys a file: it writes to a temporary file beside `path` and
puts the archive in place only when finished. Until then, and when it is abandoned, the
file at `path` keeps its bytes, and an Archive open on it reads them until it is closed.
"""

from __future__ import annotations

import ctypes
import enum
import functools
import math
import operator
import os
import threading
import weakref
from contextlib import contextmanager
from dataclasses import dataclass
from typing import Callable, Iterator, List, Optional, Tuple, Union

from . import _native

__all__ = [
    "Archive",
    "ClosedError",
    "Entry",
    "EntryIterator",
    "Header",
    "Image",
    "InvalidNamespaceError",
    "KelvadorinError",
    "KelvadorinMemoryError",
    "KelvadorinOSError",
    "Namespace",
    "NotFoundError",
    "Status",
    "SyncResult",
    "TooLargeError",
    "UnsupportedError",
    "Writer",
    "kind_name",
    "max_threads",
    "parse_kind",
    "sync",
]

PathLike = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]


class Status(enum.IntEnum):
    """The C interface's status codes."""

    OK = 0
    NOT_FOUND = 1
    INVALID_ARGUMENT = 2
    INVALID_NAMESPACE = 3
    DUPLICATE = 4
    IO = 5
    FORMAT = 6
    STATE = 7
    NO_MEMORY = 8
    OTHER = 9
    CANCELLED = 10
    UNSUPPORTED = 11
    TOO_LARGE = 12


def _status(status: int) -> Status:
    try:
        return Status(status)
    except ValueError:
        return Status.OTHER


class KelvadorinError(Exception):
    """A failure reported by the library: `.message` is its text, `.status` its kind."""

    def __init__(self, message: str, status: int = Status.OTHER):
        super().__init__(message)
        self.message = message
        self.status = _status(status)

    def __str__(self) -> str:
        # The message as the library words it (KeyError would quote it).
        return self.message


class NotFoundError(KelvadorinError, KeyError):
    """The archive has no entry with that namespace and file id."""


class ClosedError(KelvadorinError, ValueError):
    """The Archive is closed, or the Writer finished, abandoned or closed."""


class InvalidNamespaceError(KelvadorinError, ValueError):
    """A namespace label the library refuses: empty, over 32 bytes, not UTF-8."""


class UnsupportedError(KelvadorinError, ValueError):
    """Well-formed, but not something the call handles: a picture of a record that has none."""


class TooLargeError(KelvadorinError, ValueError):
    """More than the call's budget: a picture of more pixels than the library draws."""


class KelvadorinMemoryError(KelvadorinError, MemoryError):
    """Memory ran out for a read or a picture; the message names the archive and the entry."""


class KelvadorinOSError(KelvadorinError, OSError):
    """An input/output failure: `.errno` as the system gave it (or None), `.filename`.
    Raised as the subclass of both this and Python's own OSError subclass for the errno
    (FileNotFoundError, PermissionError, IsADirectoryError, ...)."""

    def __init__(self, message: str, status: int = Status.IO, errno: Optional[int] = None, filename=None):
        if errno:
            OSError.__init__(self, errno, message, filename)
        else:
            OSError.__init__(self, message)
            self.strerror = message
            self.filename = filename
        self.message = message
        self.status = _status(status)


_os_error_classes = {OSError: KelvadorinOSError}
_os_error_classes_lock = threading.Lock()


def _os_error_class(errno: Optional[int]) -> type:
    """KelvadorinOSError joined with the OSError subclass Python picks for `errno`."""
    builtin = type(OSError(errno, "")) if errno else OSError
    with _os_error_classes_lock:
        cls = _os_error_classes.get(builtin)
        if cls is None:
            cls = type(builtin.__name__, (KelvadorinOSError, builtin), {"__module__": __name__})
            cls.__qualname__ = f"KelvadorinOSError.{builtin.__name__}"
            _os_error_classes[builtin] = cls
        return cls


# The one table from the C interface's statuses to exception classes; any
# other status is a plain KelvadorinError. An I/O failure takes the OSError
# subclass Python picks for its errno.
_EXCEPTION_CLASSES = {
    Status.NOT_FOUND: NotFoundError,
    Status.INVALID_NAMESPACE: InvalidNamespaceError,
    Status.STATE: ClosedError,
    Status.IO: KelvadorinOSError,
    Status.UNSUPPORTED: UnsupportedError,
    Status.TOO_LARGE: TooLargeError,
    Status.NO_MEMORY: KelvadorinMemoryError,
}


def _error(status: int, message: str, errno: Optional[int] = None, filename=None) -> KelvadorinError:
    """The exception for a failed call; `errno` is the library's after an I/O failure."""
    if not message:
        message = _native.library().kdr_status_text(status).decode()
    cls = _EXCEPTION_CLASSES.get(_status(status), KelvadorinError)
    if cls is KelvadorinOSError:
        return _os_error_class(errno)(message, status, errno, filename)
    return cls(message, status)


def __getattr__(name: str):
    # The version of the library actually loaded, read when first asked for.
    if name == "__version__":
        return _native.library().kdr_version().decode()
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def _text(raw: Optional[bytes]) -> str:
    return (raw or b"").decode("utf-8", "replace")


@dataclass(frozen=True)
class Entry:
    """One index record."""

    namespace: str
    file_id: int
    type_id: int
    size: int
    stored_size: int
    flags: int

    @property
    def compressed(self) -> bool:
        return bool(self.flags & _native.library().kdr_entry_flag_bits().zstd)

    @property
    def kind(self) -> Optional[str]:
        """The record kind of its type id by name ("setup"), None when the type id has none."""
        return kind_name(self.type_id)


@dataclass(frozen=True)
class Namespace:
    """A namespace and its span of the index."""

    label: str
    start: int
    count: int


@dataclass(frozen=True)
class Header:
    """The archive's header fields, plus the file's length."""

    version: int
    entry_count: int
    index_offset: int
    metadata_size: int
    file_length: int


def _entry(c: _native.CEntry) -> Entry:
    return Entry(_text(c.namespace_label), c.file_id, c.type_id, c.size, c.stored_size, c.flags)


def _label(namespace: Union[str, bytes]) -> bytes:
    if isinstance(namespace, str):
        # Lone surrogates pass through so that the library refuses them as invalid UTF-8.
        raw = namespace.encode("utf-8", "surrogatepass")
    elif isinstance(namespace, bytes):
        raw = namespace
    else:
        raise TypeError(f"a namespace label is a str, not {type(namespace).__name__}")
    # The C interface takes NUL-terminated text: a zero byte would cut the label silently.
    if b"\0" in raw:
        raise _error(
            Status.INVALID_NAMESPACE, f"Invalid namespace: namespace label {namespace!r} contains a NUL byte"
        )
    return raw


def _key(key) -> Tuple[Union[str, bytes], int]:
    """An archive's key: a (namespace, file_id) pair."""
    if not isinstance(key, tuple) or len(key) != 2:
        raise TypeError(f"an archive's key is (namespace, file_id), not {key!r}")
    return key


def _timeout_seconds(timeout) -> int:
    """A timeout in seconds as the C interface takes it: a whole number, at least 1."""
    if isinstance(timeout, bool) or not isinstance(timeout, (int, float)):
        raise TypeError(f"timeout must be a number of seconds, not {type(timeout).__name__}")
    if not 0 < timeout <= 86400:
        raise ValueError(f"timeout {timeout} is outside (0, 86400] seconds")
    return max(1, math.ceil(timeout))


def _u32(value: int, what: str) -> int:
    number = operator.index(value)
    if not 0 <= number <= 0xFFFFFFFF:
        # Worded as every front end words it.
        shown = f"0x{number:X}" if number >= 0 else str(number)
        raise ValueError(f"{what} {shown} is not a 32-bit number (0 to 0xFFFFFFFF)")
    return number


class _Calls:
    """The calls in flight on a handle that several threads use at once: the C interface
    must not release a handle that another call is using, so closing stops new calls and
    the handle is released by whichever comes last, the close or the last call running.
    Closing never waits: `interrupt` (when given) ends the calls in flight that wait on a
    server, within a second."""

    def __init__(self, release, interrupt=None):
        self._changed = threading.Lock()
        self._running = 0
        self._closed = False
        self._release = release
        self._interrupt = interrupt

    @contextmanager
    def call(self):
        with self._changed:
            if self._closed:
                raise ClosedError("the archive is closed", Status.INVALID_ARGUMENT)
            self._running += 1
        try:
            yield
        finally:
            with self._changed:
                self._running -= 1
                last = self._closed and self._running == 0
            if last:
                self._release()

    @property
    def closed(self) -> bool:
        return self._closed

    def close(self) -> None:
        """Stops new calls; releases the handle now when no call is running, else
        interrupts those running and leaves the release to the last of them."""
        with self._changed:
            self._closed = True
            idle = self._running == 0
            if not idle and self._interrupt is not None:
                self._running += 1  # the handle must outlive the interrupt itself
        if idle:
            self._release()
            return
        if self._interrupt is None:
            return
        try:
            self._interrupt()
        finally:
            with self._changed:
                self._running -= 1
                last = self._running == 0
            if last:
                self._release()


class Archive:
    """An open archive: `Archive(path)`, best used as a context manager.

    `path` may be an http:// or https:// URL: the archive is then read where it
    is served, with HTTP range requests. `timeout` (seconds, default 30) bounds each
    request: no byte for that long fails it, and so does a request taking longer than
    that plus one second per 16 KiB asked for. Messages show the URL without its user
    information or query values.

    As a mapping of keys to bytes: `archive[namespace, file_id]` (KeyError when
    absent), `len(archive)` entries, `iter(archive)` over the keys (namespace,
    file_id) in archive order, `namespace in archive` and `(namespace, file_id) in
    archive`. Once closed, everything but `closed` and close() raises ClosedError.
    """

    def __init__(self, path: PathLike, timeout: Optional[float] = None):
        lib = _native.library()
        handle = ctypes.c_void_p()
        message = ctypes.c_void_p()
        self._path = os.fsdecode(path)
        if timeout is None:
            status = lib.kdr_archive_open(os.fsencode(path), ctypes.byref(handle), ctypes.byref(message))
        else:
            status = lib.kdr_archive_open_with_timeout(
                os.fsencode(path), _timeout_seconds(timeout), ctypes.byref(handle), ctypes.byref(message)
            )
        if status != Status.OK:
            errno = ctypes.get_errno()
            raise _error(status, _native.take_string(message), errno, self._path)
        self._lib = lib
        self._handle: int = handle.value
        # Idempotent: run by the first of close() done, the last read after a close, or collection.
        self._release = weakref.finalize(self, lib.kdr_archive_close, handle.value)
        self._calls = _Calls(self._release, functools.partial(lib.kdr_archive_interrupt, handle.value))
        header = _native.CHeader()
        self._check(lib.kdr_archive_header(self._handle, ctypes.byref(header)))
        self._header = Header(
            header.version, header.entry_count, header.index_offset, header.metadata_size, header.file_length
        )

    def _check(self, status: int) -> None:
        if status != Status.OK:
            errno = ctypes.get_errno()  # before another call can change it
            message = _text(self._lib.kdr_archive_last_error(self._handle))
            if self._calls.closed:
                # Closed while this call waited on the server, which close() ended.
                raise ClosedError(message or "the archive is closed", Status.STATE)
            raise _error(status, message, errno, self._path)

    def _require_open(self) -> None:
        with self._calls.call():
            pass

    @property
    def closed(self) -> bool:
        return self._calls.closed

    @property
    def header(self) -> Header:
        """The header fields, plus the file's length."""
        self._require_open()
        return self._header

    @property
    def path(self) -> str:
        """The path or URL the archive was opened by."""
        self._require_open()
        return self._path

    def close(self) -> None:
        """Closes the archive without waiting: later calls raise ClosedError, a read of a
        URL waiting on the server ends within a second with ClosedError ("the archive is
        closed"), and the archive is released once the reads in flight are done. Closing
        twice is harmless."""
        self._calls.close()

    def __enter__(self) -> "Archive":
        self._require_open()
        return self

    def __exit__(self, *exc_info) -> None:
        self.close()

    def namespaces(self) -> List[Namespace]:
        with self._calls.call():
            count = ctypes.c_size_t()
            self._check(self._lib.kdr_archive_namespace_count(self._handle, ctypes.byref(count)))
            out = []
            for index in range(count.value):
                ns = _native.CNamespace()
                self._check(self._lib.kdr_archive_namespace_at(self._handle, index, ctypes.byref(ns)))
                out.append(Namespace(_text(ns.label), ns.start, ns.count))
            return out

    def find(self, namespace: Union[str, bytes], file_id: int) -> Entry:
        """The index record of one resource; NotFoundError when there is none."""
        label, number = _label(namespace), _u32(file_id, "file id")
        entry = _native.CEntry()
        with self._calls.call():
            self._check(self._lib.kdr_archive_find(self._handle, label, number, ctypes.byref(entry)))
        return _entry(entry)

    def get(self, namespace: Union[str, bytes], file_id: int) -> bytes:
        """The bytes of one resource, decompressed; NotFoundError when there is none."""
        label, number = _label(namespace), _u32(file_id, "file id")
        data = ctypes.c_void_p()
        size = ctypes.c_size_t()
        with self._calls.call():
            self._check(self._lib.kdr_archive_read(self._handle, label, number, ctypes.byref(data), ctypes.byref(size)))
        try:
            return self._copied(data, size.value, namespace, number)
        finally:
            self._lib.kdr_bytes_free(data)

    def _copied(self, data: ctypes.c_void_p, size: int, namespace: Union[str, bytes], file_id: int) -> bytes:
        """The library's buffer as bytes; memory that runs out names the entry, as the library's own failures do."""
        try:
            return ctypes.string_at(data.value, size)
        except MemoryError:
            label = namespace if isinstance(namespace, str) else namespace.decode("utf-8", "replace")
            raise KelvadorinMemoryError(
                f"{os.fsdecode(self._path)}: {label}:0x{file_id:08X}: out of memory for {size} bytes",
                Status.NO_MEMORY,
            ) from None

    def texture(self, namespace: Union[str, bytes], file_id: int) -> "Image":
        """The picture of a texture record (of a surface texture: its first texture).

        NotFoundError when there is no such record; KelvadorinError when it is not a
        picture (another kind of record, a paletted or unknown pixel format, too little data).
        """
        label, number = _label(namespace), _u32(file_id, "file id")
        width = ctypes.c_uint32()
        height = ctypes.c_uint32()
        data = ctypes.c_void_p()
        size = ctypes.c_size_t()
        with self._calls.call():
            self._check(
                self._lib.kdr_archive_texture(
                    self._handle,
                    label,
                    number,
                    ctypes.byref(width),
                    ctypes.byref(height),
                    ctypes.byref(data),
                    ctypes.byref(size),
                )
            )
        try:
            return Image(width.value, height.value, self._copied(data, size.value, namespace, number))
        finally:
            self._lib.kdr_bytes_free(data)

    def __getitem__(self, key) -> bytes:
        """`archive[namespace, file_id]`: the bytes of one resource (get)."""
        namespace, file_id = _key(key)
        return self.get(namespace, file_id)

    def __len__(self) -> int:
        return self.header.entry_count

    def __iter__(self) -> Iterator[Tuple[str, int]]:
        """The keys (namespace, file_id), in archive order."""
        return ((entry.namespace, entry.file_id) for entry in self.entries())

    def __contains__(self, key) -> bool:
        """A namespace label: whether the archive has that namespace; a key
        (namespace, file_id): whether it has that entry."""
        if isinstance(key, (str, bytes)):
            try:
                label = _label(key)
            except InvalidNamespaceError:
                return False
            return any(ns.label.encode("utf-8", "surrogateescape") == label for ns in self.namespaces())
        namespace, file_id = _key(key)
        try:
            self.find(namespace, file_id)
        except (NotFoundError, InvalidNamespaceError):
            return False
        return True

    def __repr__(self) -> str:
        state = "closed" if self.closed else f"{self._header.entry_count} entries"
        return f"<kelvadorin.Archive {self._path!r} ({state})>"

    def entries(self, namespace: Optional[Union[str, bytes]] = None) -> "EntryIterator":
        """The index records in index order: all, or one namespace's (none if it is absent)."""
        label = None if namespace is None else _label(namespace)
        walk = ctypes.c_void_p()
        with self._calls.call():
            self._check(self._lib.kdr_entries_begin(self._handle, label, ctypes.byref(walk)))
        return EntryIterator(self._lib, walk.value, self._path)


@dataclass(frozen=True)
class Image:
    """A decoded picture: `rgba` holds red, green, blue and alpha bytes per pixel,
    rows top to bottom, pixels left to right (width * height * 4 bytes)."""

    width: int
    height: int
    rgba: bytes

    def save_png(self, path: PathLike) -> None:
        """Writes the picture to `path` as PNG; the file is the old one or the whole new one."""
        if self.width <= 0 or self.height <= 0 or len(self.rgba) != self.width * self.height * 4:
            raise ValueError(
                f"an image of {self.width}x{self.height} pixels needs {self.width * self.height * 4} "
                f"bytes of RGBA, not {len(self.rgba)}"
            )
        lib = _native.library()
        message = ctypes.c_void_p()
        status = lib.kdr_png_write(os.fsencode(path), self.rgba, self.width, self.height, ctypes.byref(message))
        if status != Status.OK:
            errno = ctypes.get_errno()
            raise _error(status, _native.take_string(message), errno, os.fsdecode(path))


@dataclass(frozen=True)
class SyncResult:
    """What `sync` did: the figures `kdr sync` prints."""

    entries: int
    reused_from_target: int
    from_seeds: int
    downloaded: int
    bytes_received: int
    requests: int
    fetched_bytes: int
    resumed_bytes: int
    source_has_manifest: bool
    # The target already was the source and was left as it was.
    unchanged: bool = False


def sync(
    source: Union[str, PathLike],
    target: PathLike,
    seeds=(),
    timeout: Optional[float] = None,
    progress: Optional[Callable[[int, int], Optional[bool]]] = None,
) -> SyncResult:
    """Makes the archive at `target` the archive `source` (a path, an http:// or https://
    URL, or a patch archive of `target` or of a seed), copying every payload that decoding and
    hashing prove the target's old file or one of `seeds` holds, and fetching the rest.
    `target` is replaced only once complete and checked against the source's integrity
    manifest; on failure it keeps its old bytes. `progress(done, total)` is told the bytes of
    the result written after each piece; returning False stops the run. Ctrl-C
    (KeyboardInterrupt) stops it between pieces too, and is raised once it has stopped; what
    was downloaded is kept beside `target`, so running the same sync again continues."""
    lib = _native.library()
    source_arg = source.encode() if isinstance(source, str) else os.fsencode(source)
    seed_args = [os.fsencode(seed) for seed in seeds]
    seed_array = (ctypes.c_char_p * max(len(seed_args), 1))(*seed_args)
    result = _native.CSyncResult()
    unchanged = ctypes.c_int(0)
    message = ctypes.c_void_p()
    # An exception in a ctypes callback is printed and dropped: it is kept
    # here and raised once the library has stopped.
    raised = []

    def told(done, total, _user_data):
        try:
            if progress is not None and progress(done, total) is False:
                return 1
            return 0
        except BaseException as error:  # KeyboardInterrupt included
            raised.append(error)
            return 1

    callback = _native.SYNC_PROGRESS(told)
    status = lib.kdr_sync_with_progress(
        source_arg,
        os.fsencode(target),
        seed_array,
        len(seed_args),
        0 if timeout is None else _timeout_seconds(timeout),
        callback,
        None,
        ctypes.byref(result),
        ctypes.byref(unchanged),
        ctypes.byref(message),
    )
    if raised:
        _native.take_string(message)
        raise raised[0]
    if status != Status.OK:
        errno = ctypes.get_errno()
        raise _error(status, _native.take_string(message), errno, os.fsdecode(target))
    return SyncResult(
        entries=result.entries,
        reused_from_target=result.reused_from_target,
        from_seeds=result.from_seeds,
        downloaded=result.downloaded,
        bytes_received=result.bytes_received,
        requests=result.requests,
        fetched_bytes=result.fetched_bytes,
        resumed_bytes=result.resumed_bytes,
        source_has_manifest=bool(result.source_has_manifest),
        unchanged=bool(unchanged.value),
    )


class EntryIterator:
    """Walks index records; released when exhausted, closed, or collected. It outlives the
    Archive it came from. Threads sharing one take turns."""

    def __init__(self, lib, handle: int, path: Optional[str] = None):
        self._lib = lib
        self._path = path
        self._handle: Optional[int] = handle
        self._turn = threading.Lock()
        self._release = weakref.finalize(self, lib.kdr_entries_free, handle)

    def __iter__(self) -> "EntryIterator":
        return self

    def __next__(self) -> Entry:
        with self._turn:
            if self._handle is None:
                raise StopIteration
            entry = _native.CEntry()
            has_entry = ctypes.c_int()
            status = self._lib.kdr_entries_next(self._handle, ctypes.byref(entry), ctypes.byref(has_entry))
            if status != Status.OK:
                errno = ctypes.get_errno()
                error = _error(status, _text(self._lib.kdr_entries_last_error(self._handle)), errno, self._path)
                self._close()
                raise error
            if not has_entry.value:
                self._close()
                raise StopIteration
            return _entry(entry)

    def _close(self) -> None:
        self._handle = None
        self._release()

    def close(self) -> None:
        with self._turn:
            self._close()


def kind_name(type_id: int) -> Optional[str]:
    """The record kind's name for a type id, as kdr names it ("setup" for 0x02,
    "kinematics" for 0xFFFFFF01); None for a type id without a name."""
    raw = _native.library().kdr_kind_name(_u32(type_id, "type id"))
    return None if raw is None else raw.decode("ascii")


def parse_kind(text: str) -> int:
    """The type id a record kind stands for, read as kdr's options read it: a name
    ("motion-table") or a number in hexadecimal with or without 0x ("0x09", "9").
    Anything else raises ValueError naming every kind."""
    if not isinstance(text, str):
        raise TypeError(f"a record kind is a str, not {type(text).__name__}")
    library = _native.library()
    type_id = ctypes.c_uint32()
    if "\0" in text or library.kdr_parse_kind(text.encode("utf-8", "replace"), ctypes.byref(type_id)) != Status.OK:
        names = library.kdr_kind_names().decode("ascii")
        raise ValueError(f"unknown record kind {text!r}; kinds: {names}, or a type id in hexadecimal (0x02)")
    return type_id.value


def max_threads() -> int:
    """The most compression threads a Writer takes, as the library sets it."""
    return _native.library().kdr_max_threads()


class Writer:
    """A new archive that becomes the file at `path` when finished.

    It is written to a temporary file beside `path`; finish() puts it in place (synced,
    renamed over `path`, the folder synced). Until then the file at `path` is untouched, and
    abandoning removes only the temporary file, so an existing file keeps its bytes. A
    symbolic link at `path` stays a link, and the file it points at is replaced; a folder,
    fifo, device or socket there is refused (an OSError, status IO), as is a missing
    folder. Once finished, abandoned or closed, add(), finish() and abandon() raise
    ClosedError.

    As a context manager, the archive is finished when the block ends normally and
    abandoned when the block raises. Outside one, call finish() or abandon(); a Writer
    collected unfinished is abandoned. Calls from several threads take turns.

    `threads` compression threads are used, the caller's among them (1 to max_threads()). With
    more than one, payloads are written after add() returns, and a failure to write
    one is raised by a later add() or by finish(). The archive's bytes are the same
    for every count.
    """

    def __init__(self, path: PathLike, threads: int = 1):
        lib = _native.library()
        most = lib.kdr_max_threads()
        if isinstance(threads, bool) or not isinstance(threads, int) or not 1 <= threads <= most:
            raise ValueError(f"threads must be an integer from 1 to {most}, not {threads!r}")
        handle = ctypes.c_void_p()
        message = ctypes.c_void_p()
        self._path = os.fsdecode(path)
        status = lib.kdr_writer_create_threaded(
            os.fsencode(path), threads, ctypes.byref(handle), ctypes.byref(message)
        )
        if status != Status.OK:
            errno = ctypes.get_errno()
            raise _error(status, _native.take_string(message), errno, self._path)
        self._lib = lib
        self._handle: Optional[int] = handle.value
        self._open = True
        self._state = "open"  # then "finished", "abandoned" or "closed"
        # The C writer takes one call at a time.
        self._turn = threading.Lock()
        self._release = weakref.finalize(self, lib.kdr_writer_free, handle.value)

    def _check(self, status: int) -> None:
        if status != Status.OK:
            errno = ctypes.get_errno()  # before another call can change it
            raise _error(status, _text(self._lib.kdr_writer_last_error(self._handle)), errno, self._path)

    def _live_handle(self) -> int:
        # Refused here rather than by the library, whose message names its C function.
        if self._handle is None or not self._open:
            raise _error(Status.STATE, f"the writer of {self._path} was already {self._state}")
        return self._handle

    def add(self, namespace: Union[str, bytes], file_id: int, type_id: int, data) -> None:
        """Stores one resource (any bytes-like `data`); duplicates raise KelvadorinError."""
        label, file_number, type_number = _label(namespace), _u32(file_id, "file id"), _u32(type_id, "type id")
        payload = data if isinstance(data, bytes) else memoryview(data).tobytes()
        with self._turn:
            handle = self._live_handle()
            self._check(self._lib.kdr_writer_add(handle, label, file_number, type_number, payload, len(payload)))

    def finish(self) -> None:
        """Completes the archive and puts it in place of the file at `path`. The writer takes
        nothing more afterwards, even when this fails (the file at `path` then stays as it was)."""
        with self._turn:
            handle = self._live_handle()
            self._open = False
            self._state = "finished"
            self._check(self._lib.kdr_writer_finish(handle))

    def abandon(self) -> None:
        """Gives the archive up: its temporary file is removed, the file at `path` left as it was."""
        with self._turn:
            handle = self._live_handle()
            self._open = False
            self._state = "abandoned"
            self._check(self._lib.kdr_writer_abandon(handle))

    def close(self) -> None:
        """Releases the writer, abandoning the archive if it is still open."""
        with self._turn:
            if self._state == "open":
                self._state = "closed"
            self._handle = None
            self._open = False
            self._release()

    def __enter__(self) -> "Writer":
        self._live_handle()
        return self

    def __exit__(self, exc_type, exc, traceback) -> None:
        try:
            if self._open:
                if exc_type is None:
                    self.finish()
                else:
                    try:
                        self.abandon()
                    except KelvadorinError:
                        pass  # the block's own exception matters more
        finally:
            self.close()
