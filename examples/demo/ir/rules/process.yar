// Processes that hold the demo marker in memory.
rule Demo_Process_Marker
{
    meta:
        description = "process started by the drel demo"
    strings:
        $marker = "DREL-DEMO-PROCESS-7f3a"
    condition:
        $marker
}
