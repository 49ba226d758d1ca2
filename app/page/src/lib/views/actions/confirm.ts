// The two-click guard of the actions that ask for a confirming click: the first click arms the
// button, a second one confirms it once the dead time after the arming is over.
import type { PageState } from '../foundation';

export interface Confirmation {
	/** This click's button is the armed one (where a list shares one arming: this entry's). */
	armed: boolean;
	arm: () => void;
	disarm: () => void;
	/** Whether this click asks for a second one at all; one that does not still disarms. */
	asked?: boolean;
	/** The page-side checks, before any arming: false once a failed one has shown its message. */
	ready?: () => boolean;
}

/**
 * Whether this click goes on to the action: it does when it confirms an armed button, or when
 * no confirmation is asked. A confirming click within the dead time changes nothing; a failed
 * check leaves the arming as it was; otherwise an unarmed button is armed and the dead time
 * starts.
 */
export function armThenConfirm(page: PageState, confirmation: Confirmation): boolean {
	const { armed, asked = true, ready } = confirmation;
	if (armed && page.confirmHeld) return false;
	if (ready && !ready()) return false;
	if (!armed && asked) {
		confirmation.arm();
		page.holdConfirmation();
		return false;
	}
	confirmation.disarm();
	return true;
}

/**
 * An armed button during the dead time after its arming: marked unavailable to assistive
 * technology (and to test drivers) while its clicks are ignored; its look does not change.
 */
export function confirmationHeld(page: PageState, armed: boolean): true | undefined {
	return armed && page.confirmHeld ? true : undefined;
}
