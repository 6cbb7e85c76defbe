// Service names planted by the demo.
rule Demo_Service_Name
{
    meta:
        description = "service key planted by the drel demo"
    strings:
        $name = "DrelDemoService" wide
    condition:
        $name
}
