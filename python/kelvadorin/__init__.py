"""Read and write KDR archives through libkelvadorin's C interface (ctypes; nothing is compiled).

    import kelvadorin

    with kelvadorin.Writer("out.kdr") as writer:      # finished when the block ends,
        writer.add("vuz/portal", 0x0E00000E, 0x0E, b"...")  # abandoned if it raises
    with kelvadorin.Archive("out.kdr") as archive:
        data = archive.get("vuz/portal", 0x0E00000E)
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

Errors. Failures reported by the library raise KelvadorinError (NotFoundError for a
missing entry) with the library's message and its status code in `.status`. A file id or
type id outside 0..0xFFFFFFFF raises ValueError; a wrong argument type raises TypeError.

Threads. Any object here may be used from several threads; nothing a thread does to it can
crash the interpreter. One Archive is read from several threads at once; its close() waits
for the reads in flight, and later reads raise KelvadorinError. Calls on one Writer, and
on one EntryIterator, take turns: each waits for the one running.

Writing. A Writer never destroys a file: it writes to a temporary file beside `path` and
puts the archive in place only when finished. Until then, and when it is abandoned, the
file at `path` keeps its bytes, and an Archive open on it reads them until it is closed.
"""

from __future__ import annotations

import ctypes
import enum
import operator
import os
import threading
import weakref
from contextlib import contextmanager
from dataclasses import dataclass
from typing import Iterator, List, Optional, Union

from . import _native

__all__ = [
    "Archive",
    "Entry",
    "EntryIterator",
    "Header",
    "Image",
    "KelvadorinError",
    "Namespace",
    "NotFoundError",
    "Status",
    "Writer",
    "kind_name",
    "max_threads",
    "parse_kind",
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


class KelvadorinError(Exception):
    """A failure reported by the library: `.message` is its text, `.status` its kind."""

    def __init__(self, message: str, status: int = Status.OTHER):
        super().__init__(message)
        self.message = message
        try:
            self.status = Status(status)
        except ValueError:
            self.status = Status.OTHER


class NotFoundError(KelvadorinError):
    """The archive has no entry with that namespace and file id."""


def _error(status: int, message: str) -> KelvadorinError:
    if not message:
        message = _native.library().kdr_status_text(status).decode()
    cls = NotFoundError if status == Status.NOT_FOUND else KelvadorinError
    return cls(message, status)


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
        raise KelvadorinError(
            f"Invalid namespace: namespace label {namespace!r} contains a NUL byte", Status.INVALID_NAMESPACE
        )
    return raw


def _u32(value: int, what: str) -> int:
    number = operator.index(value)
    if not 0 <= number <= 0xFFFFFFFF:
        raise ValueError(f"{what} {value} is outside 0..0xFFFFFFFF")
    return number


class _Calls:
    """The calls in flight on a handle that several threads use at once: closing stops new
    calls and waits for those running, since the C interface must not release a handle
    that another call is using."""

    def __init__(self):
        self._changed = threading.Condition(threading.Lock())
        self._running = 0
        self._closed = False

    @contextmanager
    def call(self):
        with self._changed:
            if self._closed:
                raise KelvadorinError("the archive is closed", Status.INVALID_ARGUMENT)
            self._running += 1
        try:
            yield
        finally:
            with self._changed:
                self._running -= 1
                if self._running == 0:
                    self._changed.notify_all()

    @property
    def closed(self) -> bool:
        return self._closed

    def close(self) -> bool:
        """Stops new calls and waits for the running ones; True for the first close."""
        with self._changed:
            first = not self._closed
            self._closed = True
            self._changed.wait_for(lambda: self._running == 0)
            return first


class Archive:
    """An open archive: `Archive(path)`, best used as a context manager.

    `path` may be an http:// or https:// URL: the archive is then read where it
    is served, with HTTP range requests.
    """

    def __init__(self, path: PathLike):
        lib = _native.library()
        handle = ctypes.c_void_p()
        message = ctypes.c_void_p()
        status = lib.kdr_archive_open(os.fsencode(path), ctypes.byref(handle), ctypes.byref(message))
        if status != Status.OK:
            raise _error(status, _native.take_string(message))
        self._lib = lib
        self._handle: int = handle.value
        self._calls = _Calls()
        self._release = weakref.finalize(self, lib.kdr_archive_close, handle.value)
        header = _native.CHeader()
        self._check(lib.kdr_archive_header(self._handle, ctypes.byref(header)))
        self.header = Header(
            header.version, header.entry_count, header.index_offset, header.metadata_size, header.file_length
        )

    def _check(self, status: int) -> None:
        if status != Status.OK:
            raise _error(status, _text(self._lib.kdr_archive_last_error(self._handle)))

    @property
    def closed(self) -> bool:
        return self._calls.closed

    def close(self) -> None:
        """Releases the archive once the reads in flight are done; later calls raise
        KelvadorinError. Closing twice is harmless."""
        if self._calls.close():
            self._release()

    def __enter__(self) -> "Archive":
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
            return ctypes.string_at(data.value, size.value)
        finally:
            self._lib.kdr_bytes_free(data)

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
            return Image(width.value, height.value, ctypes.string_at(data.value, size.value))
        finally:
            self._lib.kdr_bytes_free(data)

    def __contains__(self, key) -> bool:
        namespace, file_id = key
        try:
            self.find(namespace, file_id)
        except NotFoundError:
            return False
        return True

    def entries(self, namespace: Optional[Union[str, bytes]] = None) -> "EntryIterator":
        """The index records in index order: all, or one namespace's (none if it is absent)."""
        label = None if namespace is None else _label(namespace)
        walk = ctypes.c_void_p()
        with self._calls.call():
            self._check(self._lib.kdr_entries_begin(self._handle, label, ctypes.byref(walk)))
        return EntryIterator(self._lib, walk.value)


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
            raise _error(status, _native.take_string(message))


class EntryIterator:
    """Walks index records; released when exhausted, closed, or collected. It outlives the
    Archive it came from. Threads sharing one take turns."""

    def __init__(self, lib, handle: int):
        self._lib = lib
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
                error = _error(status, _text(self._lib.kdr_entries_last_error(self._handle)))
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
    fifo, device or socket there is refused (KelvadorinError, status IO), as is a missing
    folder.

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
        status = lib.kdr_writer_create_threaded(
            os.fsencode(path), threads, ctypes.byref(handle), ctypes.byref(message)
        )
        if status != Status.OK:
            raise _error(status, _native.take_string(message))
        self._lib = lib
        self._handle: Optional[int] = handle.value
        self._open = True
        # The C writer takes one call at a time.
        self._turn = threading.Lock()
        self._release = weakref.finalize(self, lib.kdr_writer_free, handle.value)

    def _check(self, status: int) -> None:
        if status != Status.OK:
            raise _error(status, _text(self._lib.kdr_writer_last_error(self._handle)))

    def _live_handle(self) -> int:
        if self._handle is None:
            raise KelvadorinError("the writer is closed", Status.STATE)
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
            self._check(self._lib.kdr_writer_finish(handle))

    def abandon(self) -> None:
        """Gives the archive up: its temporary file is removed, the file at `path` left as it was."""
        with self._turn:
            handle = self._live_handle()
            self._open = False
            self._check(self._lib.kdr_writer_abandon(handle))

    def close(self) -> None:
        """Releases the writer, abandoning the archive if it is still open."""
        with self._turn:
            self._handle = None
            self._open = False
            self._release()

    def __enter__(self) -> "Writer":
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
