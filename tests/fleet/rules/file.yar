rule Fleet_Planted_File
{
    strings:
        $marker = "drel-fleet-marker-2c9e"
    condition:
        $marker
}
