// Files that carry the demo marker. The marker is harmless text planted by
// the demo; no real malware is involved.
rule Demo_File_Marker
{
    meta:
        author = "drel demo"
        description = "file planted by the drel demo"
        severity = 3
    strings:
        $marker = "DREL-DEMO-MARKER-7f3a"
    condition:
        $marker
}
